// Prints "interface ip" per LAN address, or with "names" the local host name and the computer name, for the
// LAN address tests in their own namespaces.
#include <cstdio>
#include <cstring>

#include "net/LANAddresses.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "names") == 0) {
    std::printf("local %s\ncomputer %s\n", jx::LANAddresses::localHostName().value_or("-").c_str(),
                jx::LANAddresses::computerName().value_or("-").c_str());
    return 0;
  }
  for (const auto& address : jx::LANAddresses::current())
    std::printf("%s %s\n", address.interface.c_str(), address.ip.c_str());
  return 0;
}
