#include "platform/net/TlsSocketStream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <numeric>
#include <vector>

namespace jx::net {
namespace {

using asio::ip::tcp;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// A TLS 1.3 server context with a throwaway self-signed P-256 identity, and a client context that trusts anything.
struct Contexts {
  Contexts() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_sign(certificate, key, EVP_sha256());
    SSL_CTX_use_certificate(server, certificate);
    SSL_CTX_use_PrivateKey(server, key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    for (SSL_CTX* context : {server, client}) SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  }
  ~Contexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
  SSL_CTX* server = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
};

// Two ends of one loopback connection, both through the handshake, on one thread.
class TlsSocketStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    // Small socket buffers, so that a large write meets a full socket many times over.
    server.set_option(asio::socket_base::receive_buffer_size(16384));
    client.set_option(asio::socket_base::send_buffer_size(16384));
    server_ = std::make_unique<TlsSocketStream>(std::move(server), contexts_.server);
    client_ = std::make_unique<TlsSocketStream>(std::move(client), contexts_.client);
    boost::system::error_code serverError, clientError;
    run([&]() -> Task<void> {
      auto [error] = co_await server_->async_handshake(TlsSocketStream::Role::server, kAwaitTuple);
      serverError = error;
    }, [&]() -> Task<void> {
      auto [error] = co_await client_->async_handshake(TlsSocketStream::Role::client, kAwaitTuple);
      clientError = error;
    });
    ASSERT_FALSE(serverError) << serverError.message();
    ASSERT_FALSE(clientError) << clientError.message();
  }

  template <class... Tasks>
  void run(Tasks... tasks) {
    (asio::co_spawn(io_, tasks(), asio::detached), ...);
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
  }

  // Reads at most `piece` bytes at a time until the end of the peer's stream; the error that ended it.
  Task<boost::system::error_code> readAll(std::vector<std::uint8_t>& into, std::size_t piece) {
    std::vector<std::uint8_t> buffer(piece);
    while (true) {
      auto [error, count] = co_await server_->async_read_some(asio::buffer(buffer), kAwaitTuple);
      into.insert(into.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
      if (error) co_return error;
    }
  }

  // Turns the loop until nothing is ready: what is still pending then waits for its socket.
  void runUntilIdle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Reads until the end of the stream; `into` gets everything that arrived.
  void readToTheEnd(std::vector<std::uint8_t>& into, boost::system::error_code& end) {
    run([&]() -> Task<void> { end = co_await readAll(into, 65536); });
  }

  asio::io_context io_;
  Contexts contexts_;
  std::unique_ptr<TlsSocketStream> server_;
  std::unique_ptr<TlsSocketStream> client_;
};

TEST_F(TlsSocketStreamTest, MegabytesWrittenAtOnceArriveWholeThroughSmallReadsAndTheCloseIsAnOrderlyEnd) {
  std::vector<std::uint8_t> sent(8 << 20);
  std::iota(sent.begin(), sent.end(), std::uint8_t{7});
  std::vector<std::uint8_t> received;
  boost::system::error_code writeError, readEnd;
  std::size_t written = 0;
  run([&]() -> Task<void> {
    auto [error, count] = co_await asio::async_write(*client_, asio::buffer(sent), kAwaitTuple);
    writeError = error;
    written = count;
    co_await client_->async_shutdown(kAwaitTuple);
  }, [&]() -> Task<void> { readEnd = co_await readAll(received, 1000); });
  EXPECT_FALSE(writeError) << writeError.message();
  EXPECT_EQ(written, sent.size());
  EXPECT_EQ(readEnd, asio::error::eof) << readEnd.message();
  EXPECT_TRUE(received == sent) << received.size() << " bytes received of " << sent.size();
}

TEST_F(TlsSocketStreamTest, APeerThatVanishesWithoutItsNotificationEndsTheStreamAsTruncated) {
  const std::vector<std::uint8_t> sent{1, 2, 3};
  std::vector<std::uint8_t> received;
  boost::system::error_code readEnd;
  run([&]() -> Task<void> {
    co_await asio::async_write(*client_, asio::buffer(sent), kAwaitTuple);
    // Its end of the stream without a close notification (a close would reset: the tickets sent to it lie unread).
    client_->next_layer().shutdown(tcp::socket::shutdown_send);
  }, [&]() -> Task<void> { readEnd = co_await readAll(received, 65536); });
  EXPECT_EQ(received, sent);
  EXPECT_EQ(readEnd, asio::ssl::error::stream_truncated) << readEnd.message();
}

TEST_F(TlsSocketStreamTest, OnceItsSocketIsClosedEveryOperationFailsAtOnce) {
  server_->next_layer().close();
  std::vector<std::uint8_t> buffer(16);
  boost::system::error_code readError, writeError;
  run([&]() -> Task<void> {
    auto [error, count] = co_await server_->async_read_some(asio::buffer(buffer), kAwaitTuple);
    readError = error;
  }, [&]() -> Task<void> {
    auto [error, count] = co_await server_->async_write_some(asio::buffer(buffer), kAwaitTuple);
    writeError = error;
  });
  EXPECT_EQ(readError, asio::error::bad_descriptor);
  EXPECT_EQ(writeError, asio::error::bad_descriptor);
}


TEST_F(TlsSocketStreamTest, APeerThatResetsEndsWritesReadsAndTheShutdownWithErrorsAndNoSignal) {
  // No SIGPIPE is ignored here: a signal would end the test.
  client_->next_layer().set_option(asio::socket_base::linger(true, 0));
  client_->next_layer().close();
  std::vector<std::uint8_t> large(4 << 20, 0x5a);
  std::vector<std::uint8_t> buffer(4096);
  boost::system::error_code firstWrite, secondWrite, readError, shutdownError;
  run([&]() -> Task<void> {
    auto [error, count] = co_await asio::async_write(*server_, asio::buffer(large), kAwaitTuple);
    firstWrite = error;
    auto [again, more] = co_await asio::async_write(*server_, asio::buffer(large), kAwaitTuple);
    secondWrite = again;
    auto [readEnd, got] = co_await server_->async_read_some(asio::buffer(buffer), kAwaitTuple);
    readError = readEnd;
    auto [shutdown] = co_await server_->async_shutdown(kAwaitTuple);
    shutdownError = shutdown;
  });
  for (auto error : {firstWrite, secondWrite})
    EXPECT_TRUE(error == asio::error::connection_reset || error == asio::error::broken_pipe) << error.message();
  EXPECT_TRUE(readError) << "a read after the reset succeeded";
  EXPECT_TRUE(shutdownError) << "a close notification to a reset peer succeeded";
}

// A write cancelled while the socket is full reports the bytes it sealed; those, and nothing else of it, reach the
// peer before what is written or shut down next.
TEST_F(TlsSocketStreamTest, ACancelledWriteReportsExactlyWhatThePeerReceivesAndTheStreamGoesOn) {
  enum class Next { write, shutdown };
  for (Next next : {Next::write, Next::shutdown}) {
    SCOPED_TRACE(next == Next::write ? "another write follows" : "the shutdown follows");
    if (next == Next::shutdown) SetUp();
    std::vector<std::uint8_t> first(4 << 20);
    std::iota(first.begin(), first.end(), std::uint8_t{3});
    const std::vector<std::uint8_t> second(65536, 0xee);
    // Writes until one waits for the socket; the kernel may make room a few times before it stays full.
    std::optional<std::pair<boost::system::error_code, std::size_t>> cancelled;
    asio::co_spawn(io_, [&]() -> Task<void> {
      std::size_t reported = 0;
      while (true) {
        auto [error, count] = co_await client_->async_write_some(asio::buffer(first) + reported, kAwaitTuple);
        reported += count;
        if (error || reported == first.size()) {
          cancelled.emplace(error, reported);
          co_return;
        }
      }
    }, asio::detached);
    runUntilIdle();
    ASSERT_FALSE(cancelled) << "the write did not wait for a full socket";
    client_->next_layer().cancel();
    runUntilIdle();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->first, asio::error::operation_aborted);
    ASSERT_GT(cancelled->second, 0u);
    ASSERT_LT(cancelled->second, first.size());

    boost::system::error_code followError, shutdownError, readEnd;
    std::size_t followed = 0;
    std::vector<std::uint8_t> received;
    run([&]() -> Task<void> {
      if (next == Next::write) {
        auto [error, count] = co_await asio::async_write(*client_, asio::buffer(second), kAwaitTuple);
        followError = error;
        followed = count;
      }
      auto [error] = co_await client_->async_shutdown(kAwaitTuple);
      shutdownError = error;
    }, [&]() -> Task<void> { readEnd = co_await readAll(received, 1000); });
    EXPECT_FALSE(followError) << followError.message();
    EXPECT_FALSE(shutdownError) << shutdownError.message();
    EXPECT_EQ(readEnd, asio::error::eof) << readEnd.message();
    std::vector<std::uint8_t> expected(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(cancelled->second));
    if (next == Next::write) {
      EXPECT_EQ(followed, second.size());
      expected.insert(expected.end(), second.begin(), second.end());
    }
    EXPECT_TRUE(received == expected) << received.size() << " bytes received, " << expected.size() << " expected";
  }
}

TEST_F(TlsSocketStreamTest, ACancelledReadEndsAtOnceAndTheNextReadGetsWhatArrives) {
  std::vector<std::uint8_t> buffer(64);
  std::optional<boost::system::error_code> cancelled;
  asio::co_spawn(io_, [&]() -> Task<void> {
    auto [error, count] = co_await server_->async_read_some(asio::buffer(buffer), kAwaitTuple);
    cancelled = error;
  }, asio::detached);
  runUntilIdle();
  ASSERT_FALSE(cancelled);
  server_->next_layer().cancel();
  runUntilIdle();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, asio::error::operation_aborted);

  const std::vector<std::uint8_t> sent{9, 8, 7};
  std::vector<std::uint8_t> received;
  run([&]() -> Task<void> { co_await asio::async_write(*client_, asio::buffer(sent), kAwaitTuple); },
      [&]() -> Task<void> {
        auto [error, count] = co_await server_->async_read_some(asio::buffer(buffer), kAwaitTuple);
        received.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
      });
  EXPECT_EQ(received, sent);
}

TEST_F(TlsSocketStreamTest, ClosingTheSocketEndsAWaitingReadAndWriteAtOnce) {
  std::vector<std::uint8_t> large(4 << 20, 1);
  std::vector<std::uint8_t> buffer(64);
  std::optional<boost::system::error_code> readEnd, writeEnd;
  asio::co_spawn(io_, [&]() -> Task<void> {
    auto [error, count] = co_await client_->async_read_some(asio::buffer(buffer), kAwaitTuple);
    readEnd = error;
  }, asio::detached);
  asio::co_spawn(io_, [&]() -> Task<void> {
    auto [error, count] = co_await asio::async_write(*client_, asio::buffer(large), kAwaitTuple);
    writeEnd = error;
  }, asio::detached);
  runUntilIdle();
  ASSERT_FALSE(readEnd);
  ASSERT_FALSE(writeEnd);
  client_->next_layer().close();
  runUntilIdle();
  ASSERT_TRUE(readEnd && writeEnd) << "an operation still waits on a closed socket";
  EXPECT_EQ(*readEnd, asio::error::operation_aborted);
  EXPECT_EQ(*writeEnd, asio::error::operation_aborted);
}

// Several buffers are written as Asio's own TLS stream writes them: gathered into one record, not one each.
TEST_F(TlsSocketStreamTest, AHeaderAndItsBodyTravelAsOneRecord) {
  static int recordsSent = 0;
  recordsSent = 0;
  SSL_set_msg_callback(client_->native_handle(), [](int writing, int, int contentType, const void*, std::size_t,
                                                    SSL*, void*) {
    if (writing && contentType == SSL3_RT_HEADER) ++recordsSent;
  });
  const std::array<std::uint8_t, 10> header{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<std::uint8_t> body(1000);
  std::iota(body.begin(), body.end(), std::uint8_t{40});
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(header), asio::buffer(body)};
  std::size_t reported = 0;
  std::vector<std::uint8_t> received;
  boost::system::error_code readEnd;
  run([&]() -> Task<void> {
    auto [error, count] = co_await client_->async_write_some(pieces, kAwaitTuple);
    reported = count;
    co_await client_->async_shutdown(kAwaitTuple);
  }, [&]() -> Task<void> { readEnd = co_await readAll(received, 4096); });
  EXPECT_EQ(reported, header.size() + body.size());
  EXPECT_EQ(recordsSent, 2) << "the data and the close notification";
  std::vector<std::uint8_t> expected(header.begin(), header.end());
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace jx::net
