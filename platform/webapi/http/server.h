// The HTTP half of `wexo-webapi serve`: Boost.Beast on a few threads, no privileges.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_SERVER_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "webapi/http/runner.h"
#include "webapi/http/sessions.h"

namespace wexo::http {

struct ServerLimits {
  size_t maxConnections = 64;
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 64 * 1024;
  std::chrono::seconds requestTimeout{20};  // to receive one whole request, or send one answer
  std::chrono::milliseconds failedLoginDelay{1000};
};

// Everything the connections share.
struct ServerState {
  ServerState(ServerLimits limitsIn, RunnerClient& runnerIn, std::chrono::seconds idle)
      : limits(limitsIn), runner(runnerIn), sessions(idle, 10000) {}
  ServerLimits limits;
  RunnerClient& runner;
  SessionTable sessions;
  LoginThrottle throttle;
  std::atomic<size_t> connections{0};
  // Set when the runner is gone for good; serve then stops.
  std::atomic<bool> runnerLost{false};
};

// Accepts connections on `acceptor` (open, bound, listening) until the io_context stops.
void StartAccepting(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                    ServerState& state);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_SERVER_H_
