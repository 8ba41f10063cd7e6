// The HTTP half of `wexo-webapi serve`: Boost.Beast on a few threads, no privileges. Its
// threads never wait on the runner: every question goes out on the runner's channel and its
// answer comes back as a completion handler.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_SERVER_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "webapi/http/live.h"
#include "webapi/http/proxy.h"
#include "webapi/http/route_share.h"
#include "webapi/http/runner_channel.h"
#include "webapi/http/tls.h"

namespace wexo::http {

struct ServerLimits {
  size_t maxConnections = 512;  // idle keep-alive connections give way beyond it
  size_t maxPerAddress = 32;  // an IPv6 client counts by its /64
  // Streams outlive requests and never give way: they may hold three quarters of
  // maxConnections at most, so that requests always find room.
  size_t streamsPerSession = 4;
  size_t streamsPerUser = 16;
  size_t headerLimit = 8 * 1024;
  size_t bodyLimit = 64 * 1024;
  std::chrono::seconds headTimeout{5};      // to receive a request's head (and between requests)
  std::chrono::seconds requestTimeout{20};  // to receive its body, or send one answer
  std::chrono::milliseconds failedLoginDelay{1000};
  // Page requests served at once while module calls are under way (see RouteShare).
  size_t pagesBesideCalls = 16;
};

// The Host names the server answers to.
class AllowedHosts {
 public:
  // `names` as they are; `anyAddress`: an IP address given as the host is accepted too (the
  // server listens on every address, and no DNS name is involved).
  AllowedHosts(std::vector<std::string> names, bool anyAddress);
  // The value of a Host header: a listed name, with or without a port.
  bool HostAllowed(std::string_view host) const;
  // The value of an Origin header: http or https, and a Host that HostAllowed() accepts.
  bool OriginAllowed(std::string_view origin) const;

 private:
  bool NameAllowed(const std::string& name) const;
  std::vector<std::string> names_;
  bool anyAddress_;
};

// The name of a Host header value, lower-cased, without port or IPv6 brackets; "" when it is
// no host name or address. A pure function of its bytes.
std::string HostName(std::string_view host);

// Counts connections per peer address and in all. A connection waiting for its next request
// after an answer is idle: when the host is full, the one idle longest is closed to make
// room.
class ConnectionRegistry {
 public:
  // Whether a new connection from `address` may stay; addresses count as ThrottleKey()
  // keys them. An empty address counts in the total alone (a trusted proxy's connection,
  // until a request names its client).
  bool Admit(const std::string& address, const ServerLimits& limits);
  // An admitted connection of `address` has closed.
  void Leave(const std::string& address);
  // A connection of `from` now serves `to` (a proxy's next client): false, counted as before,
  // when `to` already holds its share.
  bool Move(const std::string& from, const std::string& to, const ServerLimits& limits);
  // The connection waits for its next request: `close` ends it should the host fill up, the
  // longest idle first. Once for each wait: a second call changes nothing.
  void SetIdle(const void* connection, std::function<void()> close);
  // The connection serves a request again and is not closed for room.
  void SetBusy(const void* connection);
  // The connections admitted and not yet left.
  size_t Total();

 private:
  std::mutex mutex_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> perAddress_;
  std::list<std::pair<const void*, std::function<void()>>> idle_;  // longest idle first
  std::unordered_map<const void*, decltype(idle_)::iterator> idleIndex_;
};

// Everything the connections share.
// Owned by shared pointers: connections still open when serving stops are destroyed with the
// io_context's pending handlers, and each tells the state it leaves.
struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(ServerLimits limitsIn, RunnerChannel& runnerIn, AllowedHosts hostsIn)
      : limits(limitsIn), runner(runnerIn), hosts(std::move(hostsIn)),
        share(limitsIn.pagesBesideCalls) {}
  ServerLimits limits;
  RunnerChannel& runner;
  AllowedHosts hosts;
  ConnectionRegistry connections;
  LiveStreams streams;
  TrustedProxies proxies;
  // The client addresses that may read the metrics without a session.
  TrustedProxies metricsFrom;
  // Set when the host serves HTTPS: the port a plain request is sent to.
  unsigned short httpsPort = 0;
  RouteShare share;
  // Set when the runner is gone for good; serve then stops.
  std::atomic<bool> runnerLost{false};
};

// Accepts connections on `acceptor` (open, bound, listening) until the io_context stops; with
// `tls`, each new connection speaks HTTPS with the pair's context of the moment.
void StartAccepting(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                    ServerState& state, TlsPair* tls = nullptr);
// Accepts plain HTTP connections on `acceptor` that are only sent to https (a permanent
// redirect to the same host and target at state.httpsPort), after the same Host check.
void StartRedirecting(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor,
                      ServerState& state);

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_SERVER_H_
