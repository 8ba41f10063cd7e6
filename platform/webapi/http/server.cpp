/*
 * Accepts TCP connections for the HTTP host, decides which may stay, and checks host names and
 * origins against the configured list. A listener's accept handler counts the new socket in the
 * ConnectionRegistry and hands it to a Connection, or closes it, and then accepts again. One mutex
 * guards the registry's counts and idle list. Leave() must name the address the connection is
 * counted under at that moment, which Move() may have changed.
 */
#include "webapi/http/server.h"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "webapi/http/connection.h"
#include "webapi/http/proxy.h"
#include "webapi/http/runner.h"

namespace wexo::http {
namespace {

// What a listener's connections speak: HTTPS with the pair's context, or plain HTTP that
// serves everything (no TLS at all) or only redirects.
struct Listener {
  TlsPair* tls = nullptr;
  bool redirectOnly = false;
};

// The handler holds io, acceptor and state by reference, so they must outlive the pending accept.
// Each connection gets its own strand, which keeps its socket's handlers from running on two
// threads at once.
void Accept(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state, Listener listener) {
  acceptor.async_accept(asio::make_strand(io), [&io, &acceptor, &state, listener](
                                                   beast::error_code ec, tcp::socket socket) {
    // Closing the acceptor ends the loop. Any other error falls through to the next accept, so one
    // failed connection does not stop the listener.
    if (!acceptor.is_open()) return;
    if (!ec) {
      beast::error_code peerError;
      const tcp::endpoint peer = socket.remote_endpoint(peerError);
      std::string address =
          peerError ? std::string() : CanonicalAddress(peer.address().to_string());
      // A trusted proxy's connections carry many clients: each counts once a request names it.
      std::string counted = state.proxies.Trusted(address) ? std::string() : address;
      if (peerError || !state.connections.Admit(counted, state.limits)) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Connection>(std::move(socket), state, std::move(address),
                                     std::move(counted),
                                     listener.tls ? listener.tls->Current() : nullptr,
                                     listener.redirectOnly)
            ->Start();
      }
    }
    Accept(io, acceptor, state, listener);
  });
}

bool IsIpAddress(const std::string& name) {
  beast::error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

// Brackets decide how a colon is read: "[::1]:8443" gives "::1" and "Example.COM.:80" gives
// "example.com", while a bare "::1" gives "" because its first colon starts a port of ":1".
std::string HostName(std::string_view host) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = rest.substr(1);
    }
    if (name.find(':') == std::string_view::npos) return "";
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return "";
    }
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return "";
  }
  // A fully qualified "example.com." must match a listed "example.com". A non-empty name is part
  // of host, so host.front() is valid once the first test passes.
  if (!name.empty() && name.back() == '.' && host.front() != '[') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return "";
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '.' && c != '_' && !(c == ':' && host.front() == '[')) {
      return "";
    }
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

AllowedHosts::AllowedHosts(std::vector<std::string> names, bool anyAddress)
    : anyAddress_(anyAddress) {
  // The configured names take the same form as the header values they are compared with. A bare
  // IPv6 address gets brackets first, or its colons would be read as a port.
  for (const std::string& name : names) {
    const std::string clean = HostName(name.find(':') != std::string::npos && name.front() != '['
                                           ? "[" + name + "]"
                                           : name);
    if (!clean.empty()) names_.push_back(clean);
  }
}

bool AllowedHosts::NameAllowed(const std::string& name) const {
  if (name.empty()) return false;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  return anyAddress_ && IsIpAddress(name);
}

bool AllowedHosts::HostAllowed(std::string_view host) const { return NameAllowed(HostName(host)); }

bool AllowedHosts::OriginAllowed(std::string_view origin) const {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.substr(0, scheme.size()) == scheme) {
      const std::string_view rest = origin.substr(scheme.size());
      return rest.find('/') == std::string_view::npos && HostAllowed(rest);
    }
  }
  return false;
}

bool ConnectionRegistry::Admit(const std::string& address, const ServerLimits& limits) {
  const std::string key = ThrottleKey(address);
  std::function<void()> giveWay;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t none = 0;
    // A new address gets its entry here, so the refusals below erase it again while its count is
    // zero. Without an address, the throwaway `none` is counted instead.
    size_t& mine = address.empty() ? none : perAddress_[key];
    if (mine >= limits.maxPerAddress) {
      if (mine == 0) perAddress_.erase(key);
      return false;
    }
    if (total_ >= limits.maxConnections) {
      if (idle_.empty()) {
        if (mine == 0 && !address.empty()) perAddress_.erase(key);
        return false;
      }
      // The closer is called after the lock is released, so that it can enter the registry again
      // without deadlock. The connection giving way stays in the total until it leaves: with a
      // limit of 512, the total can reach 513.
      giveWay = std::move(idle_.front().second);
      idleIndex_.erase(idle_.front().first);
      idle_.pop_front();
    }
    ++mine;
    ++total_;
  }
  if (giveWay) giveWay();
  return true;
}

void ConnectionRegistry::Leave(const std::string& address) {
  const std::string key = ThrottleKey(address);
  std::lock_guard<std::mutex> lock(mutex_);
  --total_;
  if (address.empty()) return;
  auto it = perAddress_.find(key);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

bool ConnectionRegistry::Move(const std::string& from, const std::string& to,
                              const ServerLimits& limits) {
  const std::string fromKey = from.empty() ? std::string() : ThrottleKey(from);
  const std::string toKey = ThrottleKey(to);
  // Two addresses under one key need no move, and a full key does not refuse a connection it
  // already counts.
  if (fromKey == toKey) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t& theirs = perAddress_[toKey];
  if (theirs >= limits.maxPerAddress) {
    if (theirs == 0) perAddress_.erase(toKey);
    return false;
  }
  // Counted before the old address is released, so a refusal above leaves the old count alone. The
  // total does not change.
  ++theirs;
  if (fromKey.empty()) return true;
  auto it = perAddress_.find(fromKey);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  return true;
}

void ConnectionRegistry::SetIdle(const void* connection, std::function<void()> close) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idleIndex_.count(connection) != 0) return;
  idle_.emplace_back(connection, std::move(close));
  // List iterators stay valid while other entries come and go, so SetBusy() can unlink the
  // connection without a search.
  idleIndex_[connection] = std::prev(idle_.end());
}

void ConnectionRegistry::SetBusy(const void* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = idleIndex_.find(connection);
  // Admit() may have taken the connection off the list already.
  if (it == idleIndex_.end()) return;
  idle_.erase(it->second);
  idleIndex_.erase(it);
}

size_t ConnectionRegistry::Total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void StartAccepting(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state,
                    TlsPair* tls) {
  // Set before the first accept, so that it is in place when a connection needs it. The questions
  // share one strand.
  state.streams.SetAsk([&state, strand = asio::make_strand(io)](
                           const LiveStreams::Question& question, LiveStreams::Answered done) {
    AskForStreams(state.runner, strand, question, std::move(done));
  });
  Accept(io, acceptor, state, Listener{tls, false});
}

void StartRedirecting(asio::io_context& io, tcp::acceptor& acceptor, ServerState& state) {
  Accept(io, acceptor, state, Listener{nullptr, true});
}

}  // namespace wexo::http
