/*
 * Opens a TCP or TLS listening port and lets a coroutine wait until it is ready, has failed or is
 * cancelled. ListeningPort::open builds the parameters, creates the listener and stores it, then
 * startListener turns the listener's state callbacks into one result or exception. The stored
 * pointer is shared between open and close under a mutex.
 */
#include "net/Listener.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

#include <mutex>
#include <optional>
#include <system_error>

namespace jx {

net::ListenerParameters listenerParameters(const crypto::TlsIdentity* identity, std::string address) {
  net::ListenerParameters parameters;
  parameters.noDelay = true;
  parameters.reuseLocalAddress = true;
  parameters.address = std::move(address);
  if (identity) {
    auto context = net::TlsServerContext::make(*identity);
    if (!context) throw IdentityRejected(context.error());
    parameters.tls = std::move(*context);
  }
  return parameters;
}

Task<std::uint16_t> startListener(std::shared_ptr<net::TcpListener> listener, Executor queue, log::LoggerPtr log) {
  using Outcome = std::pair<std::error_code, std::uint16_t>;
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        // Several states can arrive over a listener's life, but the coroutine may be resumed only
        // once. The first call takes the handler out; later ones find none and return.
        struct Resume {
          std::mutex mutex;
          std::optional<Handler> handler;
          // Resumes the waiting caller once, on its own executor.
          void operator()(Outcome outcome) {
            std::optional<Handler> taken;
            {
              std::lock_guard lock(mutex);
              if (handler) taken.emplace(std::move(*handler));
              handler.reset();
            }
            // The lock is released by now, so the resumed coroutine never runs while the mutex is
            // held.
            if (!taken) return;
            auto executor = asio::get_associated_executor(*taken);
            asio::dispatch(executor, [h = std::move(*taken), outcome]() mutable { std::move(h)(outcome); });
          }
        };
        auto resume = std::make_shared<Resume>();
        resume->handler.emplace(std::move(handler));
        // The listener keeps this callback, so a strong pointer inside it would make the listener
        // own itself and never be freed.
        std::weak_ptr<net::TcpListener> weak = listener;
        listener->setStateHandler([resume, weak, log](net::TcpListener::State state, std::error_code error) {
          switch (state) {
            case net::TcpListener::State::ready: {
              auto running = weak.lock();
              (*resume)({{}, running ? running->port() : std::uint16_t{0}});
              break;
            }
            case net::TcpListener::State::failed:
              log->error("listener failed: {}", error.message());
              (*resume)({error, 0});
              break;
            case net::TcpListener::State::cancelled:
              (*resume)({std::make_error_code(std::errc::operation_canceled), 0});
              break;
          }
        });
        // Started only after the state handler is set, so that no early state is missed.
        listener->start(queue);
      },
      asio::use_awaitable);
  if (outcome.first) throw std::system_error(outcome.first);
  co_return outcome.second;
}

Task<std::uint16_t> ListeningPort::open(const crypto::TlsIdentity* identity, std::string address, std::uint16_t port,
                                        Executor queue, log::LoggerPtr log,
                                        net::TcpListener::ConnectionHandler onAccept,
                                        std::shared_ptr<net::ConnectionLimiter> limiter) {
  net::ListenerParameters parameters;
  try {
    // An unusable identity is logged and thrown here, before a listener exists, so no port is
    // opened.
    parameters = listenerParameters(identity, std::move(address));
  } catch (const IdentityRejected& rejected) {
    log->error("listener failed: {}", rejected.what());
    throw;
  }
  parameters.limiter = std::move(limiter);
  auto listener = net::TcpListener::make(std::move(parameters), port);
  listener->setNewConnectionHandler(std::move(onAccept));
  {
    std::lock_guard lock(mutex_);
    // Stored before the wait, so close() can cancel a listener that is not ready yet; the waiting
    // open() then throws operation_canceled.
    listener_ = listener;
  }
  co_return co_await startListener(listener, queue, log);
}

void ListeningPort::close() {
  std::shared_ptr<net::TcpListener> listener;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out leaves null behind, so a second close() does nothing. The cancel
    // follows outside the lock, so nothing it triggers runs with the mutex held.
    listener = std::move(listener_);
  }
  if (listener) listener->cancel();
}

}  // namespace jx
