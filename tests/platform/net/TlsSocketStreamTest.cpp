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

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <tuple>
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

// Two ends of one connection, both through the handshake, on one thread.
class TlsSocketStreamTest : public testing::Test {
 protected:
  enum class Transport {
    loopbackTcp,
    // A socket pair stays full for as long as its peer reads nothing, where loopback TCP may take a few more bytes
    // whenever the peer's own packets arrive: for tests that need a write to stay stuck.
    socketPair,
  };

  void SetUp() override { connect(Transport::loopbackTcp); }

  void connect(Transport transport) {
    auto [server, client] = transport == Transport::loopbackTcp ? loopbackTcpEnds() : socketPairEnds();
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

  // The server's end and the client's.
  std::pair<tcp::socket, tcp::socket> loopbackTcpEnds() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    return {acceptor.accept(), std::move(client)};
  }
  std::pair<tcp::socket, tcp::socket> socketPairEnds() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0) << std::strerror(errno);
    tcp::socket server(io_), client(io_);
    server.assign(tcp::v4(), ends[0]);
    client.assign(tcp::v4(), ends[1]);
    return {std::move(server), std::move(client)};
  }

  template <class... Tasks>
  void run(Tasks... tasks) {
    (asio::co_spawn(io_, tasks(), asio::detached), ...);
    io_.restart();
    io_.run_for(std::chrono::seconds(20));
  }

  // Reads at most `piece` bytes at a time until the end of the peer's stream; the error that ended it.
  static Task<boost::system::error_code> readAll(TlsSocketStream& stream, std::vector<std::uint8_t>& into,
                                                 std::size_t piece) {
    std::vector<std::uint8_t> buffer(piece);
    while (true) {
      auto [error, count] = co_await stream.async_read_some(asio::buffer(buffer), kAwaitTuple);
      into.insert(into.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
      if (error) co_return error;
    }
  }
  Task<boost::system::error_code> readAll(std::vector<std::uint8_t>& into, std::size_t piece) {
    return readAll(*server_, into, piece);
  }

  // Turns the loop until nothing is ready: what is still pending then waits for its socket.
  void runUntilIdle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Turns the loop until `done` holds (or nothing is left to run, or 20 s have passed); whether it held.
  bool runUntil(const std::function<bool()>& done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && io_.run_one_until(deadline) > 0) {
    }
    return done();
  }

  // The client writes `bytes` piece by piece until a write waits for the socket (the kernel may make room a few
  // times before it stays full), which is then cancelled: the error the writes ended with and the bytes they reported.
  std::optional<std::pair<boost::system::error_code, std::size_t>> cancelWaitingWrite(
      const std::vector<std::uint8_t>& bytes) {
    auto ended = std::make_shared<std::optional<std::pair<boost::system::error_code, std::size_t>>>();
    asio::co_spawn(io_, [this, &bytes, ended]() -> Task<void> {
      std::size_t reported = 0;
      while (true) {
        auto [error, count] = co_await client_->async_write_some(asio::buffer(bytes) + reported, kAwaitTuple);
        reported += count;
        if (error || reported == bytes.size()) {
          ended->emplace(error, reported);
          co_return;
        }
      }
    }, asio::detached);
    runUntilIdle();
    if (*ended) {
      ADD_FAILURE() << "the write did not wait for a full socket";
      return std::nullopt;
    }
    client_->next_layer().cancel();
    runUntilIdle();
    if (!*ended) ADD_FAILURE() << "the cancelled write did not end";
    return *ended;
  }

  // Starts a read of at most 64 bytes on the client; `into` gets them when it completes.
  void startClientRead(std::optional<std::vector<std::uint8_t>>& into) {
    asio::co_spawn(io_, [this, &into]() -> Task<void> {
      std::array<std::uint8_t, 64> buffer{};
      auto [error, count] = co_await client_->async_read_some(asio::buffer(buffer), kAwaitTuple);
      EXPECT_FALSE(error) << error.message();
      into.emplace(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }, asio::detached);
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
    const auto cancelled = cancelWaitingWrite(first);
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

// A read does not wait for a write stuck behind a peer that reads nothing: what the peer sends arrives while the write
// still waits, also when the peer first asks for a key update, whose answer must then queue behind the stuck record.
TEST_F(TlsSocketStreamTest, AReadGetsThePeersBytesWhileAWriteWaitsForAPeerThatReadsNothing) {
  enum class Before { nothing, keyUpdate };
  for (Before before : {Before::nothing, Before::keyUpdate}) {
    SCOPED_TRACE(before == Before::nothing ? "plain data" : "data after a key update the peer asks to be answered");
    connect(Transport::socketPair);
    static int keyUpdatesReceived = 0;
    keyUpdatesReceived = 0;
    SSL_set_msg_callback(server_->native_handle(), [](int writing, int, int contentType, const void* bytes,
                                                      std::size_t length, SSL*, void*) {
      if (!writing && contentType == SSL3_RT_HANDSHAKE && length > 0 &&
          *static_cast<const std::uint8_t*>(bytes) == SSL3_MT_KEY_UPDATE)
        ++keyUpdatesReceived;
    });
    std::vector<std::uint8_t> large(8 << 20);
    std::iota(large.begin(), large.end(), std::uint8_t{11});
    std::optional<boost::system::error_code> writeEnd;
    asio::co_spawn(io_, [&]() -> Task<void> {
      auto [error, count] = co_await asio::async_write(*client_, asio::buffer(large), kAwaitTuple);
      writeEnd = error;
      co_await client_->async_shutdown(kAwaitTuple);
    }, asio::detached);
    runUntilIdle();
    ASSERT_FALSE(writeEnd) << "the write did not wait for a full socket";

    std::optional<std::vector<std::uint8_t>> got;
    startClientRead(got);
    runUntilIdle();
    ASSERT_FALSE(got) << "a read completed before anything was sent";
    if (before == Before::keyUpdate) {
      ASSERT_EQ(SSL_key_update(server_->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    }
    const std::vector<std::uint8_t> answer{4, 5, 6};
    asio::co_spawn(io_, [&]() -> Task<void> {
      co_await asio::async_write(*server_, asio::buffer(answer), kAwaitTuple);
    }, asio::detached);
    ASSERT_TRUE(runUntil([&] { return got.has_value(); })) << "the read waited for the peer to read";
    EXPECT_EQ(*got, answer);
    EXPECT_FALSE(writeEnd) << "the write ended though the peer read nothing";

    // The peer reads at last: everything written arrives intact and in order, the key update's answer among it.
    std::vector<std::uint8_t> received;
    boost::system::error_code readEnd;
    run([&]() -> Task<void> { readEnd = co_await readAll(received, 65536); });
    ASSERT_TRUE(writeEnd);
    EXPECT_FALSE(*writeEnd) << writeEnd->message();
    EXPECT_EQ(readEnd, asio::error::eof) << readEnd.message();
    EXPECT_TRUE(received == large) << received.size() << " bytes received of " << large.size();
    EXPECT_EQ(keyUpdatesReceived, before == Before::keyUpdate ? 1 : 0);
  }
}

// With only a read under way, what a cancelled write sealed still leaves as the peer makes room, and the read still
// gets what the peer sends after it.
TEST_F(TlsSocketStreamTest, AReadAloneSendsWhatACancelledWriteKeptOnceThePeerMakesRoom) {
  std::vector<std::uint8_t> first(4 << 20);
  std::iota(first.begin(), first.end(), std::uint8_t{5});
  const auto cancelled = cancelWaitingWrite(first);
  ASSERT_TRUE(cancelled);
  const std::size_t reported = cancelled->second;
  ASSERT_LT(reported, first.size());

  std::optional<std::vector<std::uint8_t>> got;
  startClientRead(got);
  // The server reads exactly what the write reported, which needs the rest of its last record.
  std::vector<std::uint8_t> received;
  asio::co_spawn(io_, [&]() -> Task<void> {
    std::vector<std::uint8_t> buffer(65536);
    while (received.size() < reported) {
      auto [error, count] = co_await server_->async_read_some(asio::buffer(buffer), kAwaitTuple);
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
      if (error) break;
    }
  }, asio::detached);
  ASSERT_TRUE(runUntil([&] { return received.size() >= reported; }))
      << received.size() << " bytes received of " << reported << ": the kept bytes never left";
  EXPECT_TRUE(received == std::vector(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(reported)));
  EXPECT_FALSE(got);

  const std::vector<std::uint8_t> answer{7, 7, 7};
  asio::co_spawn(io_, [&]() -> Task<void> {
    co_await asio::async_write(*server_, asio::buffer(answer), kAwaitTuple);
  }, asio::detached);
  ASSERT_TRUE(runUntil([&] { return got.has_value(); }));
  EXPECT_EQ(*got, answer);
}

// Both ends write megabytes and read at once through small socket buffers: neither end's reading may wait on its own
// writing, or each waits for the other to read.
TEST_F(TlsSocketStreamTest, BothEndsWritingAndReadingAtOnceThroughSmallBuffersGetEverythingIntact) {
  server_->next_layer().set_option(asio::socket_base::send_buffer_size(16384));
  client_->next_layer().set_option(asio::socket_base::receive_buffer_size(16384));
  struct End {
    TlsSocketStream& stream;
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> received;
    boost::system::error_code writeError, readEnd;
  };
  End client{*client_, std::vector<std::uint8_t>(6 << 20)};
  End server{*server_, std::vector<std::uint8_t>(5 << 20)};
  std::iota(client.sent.begin(), client.sent.end(), std::uint8_t{1});
  std::iota(server.sent.begin(), server.sent.end(), std::uint8_t{200});
  for (End* end : {&client, &server}) {
    asio::co_spawn(io_, [end]() -> Task<void> {
      auto [error, count] = co_await asio::async_write(end->stream, asio::buffer(end->sent), kAwaitTuple);
      end->writeError = error;
      co_await end->stream.async_shutdown(kAwaitTuple);
    }, asio::detached);
    asio::co_spawn(io_, [end]() -> Task<void> {
      end->readEnd = co_await readAll(end->stream, end->received, 4096);
    }, asio::detached);
  }
  io_.restart();
  io_.run_for(std::chrono::seconds(20));
  for (auto [end, other, name] : {std::tuple{&client, &server, "client"}, std::tuple{&server, &client, "server"}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(end->writeError) << end->writeError.message();
    EXPECT_EQ(end->readEnd, asio::error::eof) << end->readEnd.message();
    EXPECT_TRUE(end->received == other->sent) << end->received.size() << " bytes received of " << other->sent.size();
  }
}

// A read that waits for data and for room to send kept bytes ends at once, as a plain read does, when its socket is
// cancelled or closed; so does the write it waits beside.
TEST_F(TlsSocketStreamTest, AReadWaitingBesideAStuckWriteEndsAtOnceOnACancelOrAClose) {
  enum class End { cancel, close };
  for (End end : {End::cancel, End::close}) {
    SCOPED_TRACE(end == End::cancel ? "cancelled" : "closed");
    if (end == End::close) SetUp();
    std::vector<std::uint8_t> large(4 << 20, 3);
    std::optional<boost::system::error_code> writeEnd, readEnd;
    asio::co_spawn(io_, [&]() -> Task<void> {
      auto [error, count] = co_await asio::async_write(*client_, asio::buffer(large), kAwaitTuple);
      writeEnd = error;
    }, asio::detached);
    runUntilIdle();
    std::array<std::uint8_t, 64> buffer{};
    asio::co_spawn(io_, [&]() -> Task<void> {
      auto [error, count] = co_await client_->async_read_some(asio::buffer(buffer), kAwaitTuple);
      readEnd = error;
    }, asio::detached);
    runUntilIdle();
    ASSERT_FALSE(writeEnd || readEnd);
    if (end == End::cancel)
      client_->next_layer().cancel();
    else
      client_->next_layer().close();
    runUntilIdle();
    ASSERT_TRUE(readEnd && writeEnd) << "an operation still waits";
    EXPECT_EQ(*readEnd, asio::error::operation_aborted);
    EXPECT_EQ(*writeEnd, asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace jx::net
