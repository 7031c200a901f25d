#pragma once
// The reference of JPEGViewersBench's many-viewer rows, what the bytes alone cost on this machine: one thread of
// this process sends frames of a given size at a given rate to as many receivers (a helper process, the program
// run again with "--bare-receivers") over blocking loopback sockets. A link is plain or TLS 1.3 (OpenSSL's own
// defaults, as the viewer server's TLS listener has them, with a self-signed P-256 key made for the run); its
// receiver answers every frame with an acknowledgement of a viewer's size, or only reads, as a media player does.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcesses.h"

namespace jx::bench {

struct BareLink {
  bool tls = false;
  bool acknowledged = true;
};

struct BareCost {
  double cores = 0;    // this process's, while sending
  std::string cipher;  // the TLS suite the links negotiated; empty when plain
};

namespace bare {

struct FreeContext {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct FreeSession {
  void operator()(SSL* session) const { SSL_free(session); }
};
struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Context = std::unique_ptr<SSL_CTX, FreeContext>;
using Session = std::unique_ptr<SSL, FreeSession>;

// A TLS 1.3 context of OpenSSL's defaults; a server's holds a new self-signed P-256 key. Null when it cannot.
inline Context tlsContext(bool server) {
  Context context(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION) != 1) return nullptr;
  if (!server) {
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
  }
  // The sender drains acknowledgements without waiting: a record that holds none must not make it read on.
  SSL_CTX_clear_mode(context.get(), SSL_MODE_AUTO_RETRY);
  std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, FreeCertificate> certificate(X509_new());
  if (!key || !certificate) return nullptr;
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  if (X509_set_pubkey(certificate.get(), key.get()) != 1 ||
      X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1)
    return nullptr;
  return context;
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// One end of a link: a socket, with its TLS session when encrypted.
struct End {
  int fd = -1;
  Session tls;

  ssize_t read(char* into, std::size_t size) const {
    return tls ? SSL_read(tls.get(), into, static_cast<int>(size)) : ::read(fd, into, size);
  }
  // The whole of `size` bytes, blocking; false when the link broke.
  bool writeAll(const char* from, std::size_t size) const {
    if (tls) return size == 0 || SSL_write(tls.get(), from, static_cast<int>(size)) > 0;
    for (std::size_t done = 0; done < size;) {
      const ssize_t wrote = ::send(fd, from + done, size - done, MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    return true;
  }
  // Reads whatever acknowledgements have come, without waiting for more.
  void drain() const {
    char acks[4096];
    if (!tls) {
      while (::recv(fd, acks, sizeof acks, MSG_DONTWAIT) > 0) {
      }
      return;
    }
    pollfd ready{fd, POLLIN, 0};
    while (SSL_pending(tls.get()) > 0 || (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)))
      if (SSL_read(tls.get(), acks, sizeof acks) <= 0) break;
  }
};

}  // namespace bare

// The helper's side: `count` connections to `port`, each reading frames of `frameBytes` (and acknowledging each
// when the link says so); ends when the sender closes them.
inline int runBareReceivers(int count, std::uint16_t port, std::size_t frameBytes, BareLink link) {
  bare::Context context = link.tls ? bare::tlsContext(false) : nullptr;
  if (link.tls && !context) return 1;
  std::vector<std::thread> receivers;
  for (int index = 0; index < count; ++index)
    receivers.emplace_back([&] {
      bare::End end{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), nullptr};
      const sockaddr_in address = bare::loopback(port);
      bool connected = ::connect(end.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      if (connected && context) {
        end.tls.reset(SSL_new(context.get()));
        connected = end.tls && SSL_set_fd(end.tls.get(), end.fd) == 1 && SSL_connect(end.tls.get()) == 1;
      }
      std::vector<char> buffer(1 << 16);
      const char ack[] = R"({"type":"ack","seq":1234567})";
      std::size_t received = 0;
      for (ssize_t got; connected && (got = end.read(buffer.data(), buffer.size())) > 0;) {
        for (received += static_cast<std::size_t>(got); received >= frameBytes; received -= frameBytes)
          if (link.acknowledged && !end.writeAll(ack, sizeof ack - 1)) connected = false;
      }
      end.tls.reset();
      ::close(end.fd);
    });
  for (auto& receiver : receivers) receiver.join();
  return 0;
}

// The helper's exit status when the arguments name it:
//   --bare-receivers COUNT PORT FRAME-BYTES ACKNOWLEDGED TLS   (the last two 0 or 1)
inline std::optional<int> runBareHelper(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "--bare-receivers") return std::nullopt;
  return runBareReceivers(std::atoi(argv[2]), static_cast<std::uint16_t>(std::atoi(argv[3])),
                          static_cast<std::size_t>(std::atoll(argv[4])),
                          BareLink{std::string(argv[6]) == "1", std::string(argv[5]) == "1"});
}

// This process's cores while one thread sends `frameBytes` frames at `frameRate` to `count` bare receivers over
// `link`, for `span` after two seconds of warming up; nothing when the links could not be made.
inline std::optional<BareCost> bareSenderCost(const std::string& self, int count, std::size_t frameBytes, int frameRate,
                                              std::chrono::milliseconds span, BareLink link) {
  bare::Context context = link.tls ? bare::tlsContext(true) : nullptr;
  if (link.tls && !context) return std::nullopt;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = bare::loopback(0);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return std::nullopt;
  }
  const int helper = spawn({self, "--bare-receivers", std::to_string(count), std::to_string(ntohs(address.sin_port)),
                            std::to_string(frameBytes), link.acknowledged ? "1" : "0", link.tls ? "1" : "0"});
  std::vector<bare::End> links;
  while (helper > 0 && static_cast<int>(links.size()) < count) {
    bare::End end{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), nullptr};
    if (end.fd < 0) break;
    if (context) {
      end.tls.reset(SSL_new(context.get()));
      if (!end.tls || SSL_set_fd(end.tls.get(), end.fd) != 1 || SSL_accept(end.tls.get()) != 1) {
        end.tls.reset();
        ::close(end.fd);
        break;
      }
    }
    links.push_back(std::move(end));
  }
  ::close(listener);
  std::optional<BareCost> cost;
  if (static_cast<int>(links.size()) == count) {
    const std::vector<char> frame(frameBytes, 'x');
    auto send = [&](int frames) {
      auto next = std::chrono::steady_clock::now();
      for (int sent = 0; sent < frames; ++sent) {
        for (const auto& end : links)
          if (!end.writeAll(frame.data(), frame.size())) return false;
        if (link.acknowledged)
          for (const auto& end : links) end.drain();
        next += std::chrono::microseconds(1'000'000 / frameRate);
        std::this_thread::sleep_until(next);
      }
      return true;
    };
    const int frames = static_cast<int>(std::chrono::duration<double>(span).count() * frameRate);
    if (send(frameRate * 2)) {
      CoreUse own;
      if (send(frames))
        cost = BareCost{own.cores(), context ? std::string(SSL_get_cipher_name(links.front().tls.get())) : ""};
    }
  }
  for (auto& end : links) {
    end.tls.reset();
    ::close(end.fd);
  }
  if (helper > 0) reap(helper);
  return cost;
}

}  // namespace jx::bench
