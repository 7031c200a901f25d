// Prints "interface ip" per LAN address, for the LAN address test in its own network namespace.
#include <cstdio>

#include "net/LANAddresses.h"

int main() {
  for (const auto& address : jx::LANAddresses::current())
    std::printf("%s %s\n", address.interface.c_str(), address.ip.c_str());
  return 0;
}
