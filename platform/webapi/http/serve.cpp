/*
 * Runs the web API as two processes: a runner that keeps root, and an HTTP process that gives root
 * up. RunServe reads the options, forks the runner and waits for its ready message, then binds the
 * listeners, drops to the HTTP account, loads the TLS files and serves on a small pool of threads.
 * The two processes talk over a socket pair, and closing it is also how the runner is told to end.
 * The order of these steps matters, since the fork and the binding need what the later steps take
 * away.
 */
#include "webapi/http/serve.h"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "webapi/host.h"
#include "webapi/http/channel.h"
#include "webapi/http/runner.h"
#include "webapi/http/runner_channel.h"
#include "webapi/http/server.h"
#include "webapi/http/tls.h"
#include "wlibc/log.h"

namespace wexo::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int kExitUsage = 2;
constexpr char kDefaultAddress[] = "127.0.0.1";
constexpr unsigned short kDefaultPort = 8080;
constexpr char kDefaultHttpUser[] = "nobody";
// Counts the main thread, which runs the io_context beside the threads it starts.
constexpr int kThreads = 4;
// How often the certificate and key files are looked at for a change.
constexpr std::chrono::seconds kTlsLook{1};

struct Options {
  std::string address = kDefaultAddress;
  unsigned short port = kDefaultPort;
  std::string httpUser = kDefaultHttpUser;
  std::vector<std::string> allowedHosts;  // none given: the defaults
  std::string tlsCert, tlsKey;            // both or neither
  std::string redirectAddress;            // none: no plain listener beside HTTPS
  unsigned short redirectPort = 0;
  TrustedProxies proxies;
  TrustedProxies metricsFrom;  // none given: the machine itself
  RunnerOptions runner;
  ServerLimits limits;
};

// A numeric option: its name, its range and where it goes.
struct NumberOption {
  // ParseOptions compares this with the argument as typed, dashes included.
  const char* name;
  long low, high;
  const char* unit;
  // Called only with a number already checked against low and high, so the casts in the table
  // cannot lose anything.
  std::function<void(Options*, long)> set;
};

// The table is built once and returned by reference. ParseOptions relies on that, because it
// compares iterators from separate calls. Usage writes its text by hand, so a new row needs a line
// there too.
const std::vector<NumberOption>& NumberOptions() {
  static const std::vector<NumberOption> options = {
      {"--session-idle", 1, 7 * 24 * 3600, "seconds",
       [](Options* o, long n) { o->runner.sessionIdle = std::chrono::seconds(n); }},
      {"--sessions-per-user", 1, 10000, "a number",
       [](Options* o, long n) { o->runner.sessionsPerUser = static_cast<size_t>(n); }},
      {"--workers", 1, 256, "a number",
       [](Options* o, long n) { o->runner.workers = static_cast<size_t>(n); }},
      {"--call-timeout", 1, 3600, "seconds",
       [](Options* o, long n) { o->runner.callTimeout = std::chrono::seconds(n); }},
      {"--head-timeout", 1, 600, "seconds",
       [](Options* o, long n) { o->limits.headTimeout = std::chrono::seconds(n); }},
      {"--request-timeout", 1, 600, "seconds",
       [](Options* o, long n) { o->limits.requestTimeout = std::chrono::seconds(n); }},
      {"--max-connections", 1, 100000, "a number",
       [](Options* o, long n) { o->limits.maxConnections = static_cast<size_t>(n); }},
      {"--max-per-address", 1, 100000, "a number",
       [](Options* o, long n) { o->limits.maxPerAddress = static_cast<size_t>(n); }},
      {"--fire-burst", 1, 100000, "a number",
       [](Options* o, long n) { o->runner.fireBurst = static_cast<size_t>(n); }},
      {"--fire-rate", 1, 100000, "calls per minute",
       [](Options* o, long n) { o->runner.firesPerMinute = static_cast<size_t>(n); }},
      {"--streams-per-session", 1, 100000, "a number",
       [](Options* o, long n) { o->limits.streamsPerSession = static_cast<size_t>(n); }},
      {"--streams-per-user", 1, 100000, "a number",
       [](Options* o, long n) { o->limits.streamsPerUser = static_cast<size_t>(n); }},
      {"--event-look", 1, 3600, "seconds",
       [](Options* o, long n) { o->runner.eventLook = std::chrono::seconds(n); }},
  };
  return options;
}

int Usage(const std::string& problem) {
  std::cerr << "wexo-webapi: " << problem << "\n"
            << "usage: wexo-webapi serve [--listen ADDR:PORT] [--module PATH]... "
               "[--http-user NAME] [--allow-host NAME]...\n"
               "       [--tls-cert PATH --tls-key PATH [--redirect-listen ADDR:PORT]] "
               "[--trusted-proxy ADDR[/PREFIX]]... [--metrics-from ADDR[/PREFIX]]...\n"
               "       [--workers N] [--call-timeout SECONDS] [--session-idle SECONDS] "
               "[--sessions-per-user N]\n"
               "       [--head-timeout SECONDS] [--request-timeout SECONDS] "
               "[--max-connections N] [--max-per-address N]\n"
               "       [--fire-burst N] [--fire-rate N] [--streams-per-session N] [--streams-per-user N]\n"
               "       [--event-look SECONDS]\n";
  return kExitUsage;
}

// Reads a decimal number within low and high, both included, and leaves out untouched on failure.
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // A text such as "80x" stops the conversion early and leaves end on the x, which fails here.
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// "ADDR:PORT", "[V6ADDR]:PORT" or ":PORT" (the default address).
bool ParseListen(const std::string& text, std::string* addressOut, unsigned short* portOut) {
  // The last colon, because an IPv6 address has colons of its own: "[::1]:8443" splits into
  // "[::1]" and "8443", and the brackets come off next.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  long port = 0;
  // Port 0 is allowed and lets the system choose a free port, which is why later code asks the
  // acceptor for its port. The port is checked before anything is stored, so a bad text changes
  // neither output.
  if (!ParseNumber(text.substr(colon + 1), 0, 65535, &port)) return false;
  // An empty address leaves the caller's value as it is, so the caller must have put the default
  // there.
  if (!address.empty()) {
    boost::system::error_code ec;
    asio::ip::make_address(address, ec);
    if (ec) return false;
    *addressOut = address;
  }
  *portOut = static_cast<unsigned short>(port);
  return true;
}

// Reads pairs of a name and a value, starting at argv[0], so the caller must already have removed
// the program's name and the command. On failure it sets problem and returns false, with options
// perhaps partly filled.
bool ParseOptions(int argc, char** argv, Options* options, std::string* problem) {
  // hardware_concurrency may return 0 when the count is not known, hence the 1. It is set before
  // the loop so that --workers can replace it.
  options->runner.workers = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = std::find_if(NumberOptions().begin(), NumberOptions().end(),
                                     [&](const NumberOption& o) { return arg == o.name; });
    if (arg != "--listen" && arg != "--module" && arg != "--http-user" &&
        arg != "--allow-host" && arg != "--tls-cert" && arg != "--tls-key" &&
        arg != "--redirect-listen" && arg != "--trusted-proxy" && arg != "--metrics-from" &&
        number == NumberOptions().end()) {
      *problem = "unknown argument " + arg;
      return false;
    }
    // Every option takes a value, so the argument that follows is consumed as one even if it
    // begins with dashes.
    if (i + 1 >= argc) {
      *problem = arg + " needs a value";
      return false;
    }
    const std::string value = argv[++i];
    long n = 0;
    // Some branches below store the value inside their own condition: for --listen and the two
    // network options the body runs only when the value is bad. A good value falls through the
    // remaining branches, none of which matches its name.
    if (number != NumberOptions().end()) {
      if (!ParseNumber(value, number->low, number->high, &n)) {
        *problem = arg + " takes " + number->unit + " (" + std::to_string(number->low) + " to " +
                   std::to_string(number->high) + ")";
        return false;
      }
      number->set(options, n);
    } else if (arg == "--listen" && !ParseListen(value, &options->address, &options->port)) {
      *problem = "--listen takes ADDR:PORT";
      return false;
    } else if (arg == "--redirect-listen") {
      // A redirect address that is not empty is what marks the redirect listener as wanted, so
      // ":80" needs the default filled in first.
      options->redirectAddress = kDefaultAddress;
      if (!ParseListen(value, &options->redirectAddress, &options->redirectPort)) {
        *problem = "--redirect-listen takes ADDR:PORT";
        return false;
      }
    } else if (arg == "--trusted-proxy" && !options->proxies.Add(value)) {
      *problem = "--trusted-proxy takes an IPv4 or IPv6 address, with /PREFIX for a network";
      return false;
    } else if (arg == "--metrics-from" && !options->metricsFrom.Add(value)) {
      *problem = "--metrics-from takes an IPv4 or IPv6 address, with /PREFIX for a network";
      return false;
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      if (value.empty()) {
        *problem = arg + " takes a path";
        return false;
      }
      (arg == "--tls-cert" ? options->tlsCert : options->tlsKey) = value;
    } else if (arg == "--module") {
      options->runner.modules.push_back(value);
    } else if (arg == "--http-user") {
      options->httpUser = value;
    } else if (arg == "--allow-host") {
      if (HostName(value).empty()) {
        *problem = "--allow-host takes a host name or address";
        return false;
      }
      options->allowedHosts.push_back(value);
    }
  }
  // True when exactly one of the two is given.
  if (options->tlsCert.empty() != options->tlsKey.empty()) {
    *problem = "--tls-cert and --tls-key go together";
    return false;
  }
  if (!options->redirectAddress.empty() && options->tlsCert.empty()) {
    *problem = "--redirect-listen sends plain HTTP to HTTPS: it needs --tls-cert and --tls-key";
    return false;
  }
  // The default module is used only when no --module was given; naming one replaces it and does
  // not add to it.
  if (options->runner.modules.empty()) {
    options->runner.modules.push_back(webapi::DefaultModulePath());
  }
  return true;
}

// The machine's fully qualified name as the resolver gives it; "" when there is none.
std::string QualifiedName(const char* machine) {
  addrinfo hints{};
  // Asks for the canonical name, which getaddrinfo puts in the first entry of its result.
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(machine, nullptr, &hints, &found) != 0 || found == nullptr) return "";
  // Copied into a string because the text belongs to the list that is freed next.
  const std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  return name;
}

// Every address of the machine's interfaces, IPv4 and IPv6.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  // On failure the list is just empty, and HostsFor goes on with the other names.
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    // The address bytes lie at different offsets in the IPv4 and IPv6 structures, and inet_ntop
    // needs a pointer to the bytes themselves.
    const void* bytes =
        family == AF_INET ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
    if (::inet_ntop(family, bytes, text, sizeof(text)) != nullptr) addresses.push_back(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

// The Host names served: those given, or the listen addresses, localhost, the machine's name,
// its fully qualified name and every address of its interfaces (with any address when it
// listens on all of them). Read once, at start: a renamed machine or a new address is served
// after a restart (an address at once when the host listens on all of them).
AllowedHosts HostsFor(const Options& options) {
  // make_address throws on text it cannot parse, but both addresses are either the default or have
  // passed ParseListen.
  bool any = asio::ip::make_address(options.address).is_unspecified();
  if (!options.redirectAddress.empty()) {
    any = any || asio::ip::make_address(options.redirectAddress).is_unspecified();
  }
  // Names given with --allow-host replace the whole automatic list, including localhost, and
  // switch off the acceptance of any address.
  if (!options.allowedHosts.empty()) return AllowedHosts(options.allowedHosts, false);
  std::vector<std::string> names = {options.address, "localhost"};
  if (!options.redirectAddress.empty()) names.push_back(options.redirectAddress);
  // One byte is held back and stays zero, because gethostname need not terminate a name that it
  // cuts short.
  char machine[256] = {};
  if (::gethostname(machine, sizeof(machine) - 1) == 0 && machine[0] != '\0') {
    names.push_back(machine);
    const std::string qualified = QualifiedName(machine);
    if (!qualified.empty()) names.push_back(qualified);
  }
  for (std::string& address : InterfaceAddresses()) names.push_back(std::move(address));
  return AllowedHosts(names, any);
}

// Opens, binds and listens; an unspecified IPv6 address takes IPv4 clients too.
bool Listen(tcp::acceptor& acceptor, const std::string& address, unsigned short port,
            std::string* problem) {
  // Each step runs only while ec is clear, so the first failure skips the rest and its message is
  // the one reported.
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor.open(endpoint.protocol(), ec);
  // Has to be set before bind. It lets a restarted server take its port again while old
  // connections are still in TIME_WAIT.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // Also set before bind, since the system's default may be to take IPv6 clients only.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *problem = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
  }
  return !ec;
}

// "http://ADDR:PORT/" of a bound acceptor, for the line that says where the host listens.
std::string ShownUrl(const char* scheme, const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  // Asks the socket and not the options, so a listener started with port 0 shows the port it
  // really got.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  // A URL needs brackets around an IPv6 address, or its colons would run into the port.
  const std::string address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                      : bound.address().to_string();
  return std::string(scheme) + "://" + address + ":" + std::to_string(bound.port()) + "/";
}

// Gives up root for good: no supplementary groups, and real, effective and saved ids all of
// the account; then checks that there is no way back.
bool DropPrivileges(uid_t uid, gid_t gid) {
  // The user id goes last: once it is no longer root, the process may not change its groups any
  // more. The calls set the real, effective and saved ids together, because a saved id of 0 would
  // let the process return to root.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    return false;
  }
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  // Reads the ids back instead of relying on the return values alone.
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0) {
    return false;
  }
  if (ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid) {
    return false;
  }
  // These calls must fail. If either succeeds, root can still be regained and the drop counts as
  // failed.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return false;
  // With a size of 0, getgroups returns the number of supplementary groups, which must be none.
  if (::getgroups(0, nullptr) != 0) return false;
  // From here on, running a set-user-ID program gives no extra privileges, and the setting cannot
  // be undone.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace

// Returns kExitUsage for bad options, a refused account, a runner that does not get ready, or a
// listener or TLS file that fails. Other failures, and a runner lost while serving, give 1; a stop
// by signal gives 0.
int RunServe(int argc, char** argv) {
  Options options;
  std::string problem;
  if (!ParseOptions(argc, argv, &options, &problem)) return Usage(problem);
  if (::getuid() != 0) {
    std::cerr << "wexo-webapi: only root may run serve (its runner keeps root for the "
                 "modules)\n";
    return kExitUsage;
  }
  const passwd* account = ::getpwnam(options.httpUser.c_str());
  // An account with user id 0 is refused, since dropping to it would drop nothing.
  if (account == nullptr || account->pw_uid == 0) {
    std::cerr << "wexo-webapi: --http-user must name an unprivileged account: "
              << options.httpUser << "\n";
    return kExitUsage;
  }
  // Copied now, because getpwnam returns a pointer to storage that a later lookup may overwrite.
  const uid_t httpUid = account->pw_uid;
  const gid_t httpGid = account->pw_gid;
  ::signal(SIGPIPE, SIG_IGN);

  // The runner is forked while this process is still root and single-threaded.
  int pair[2];
  // SOCK_CLOEXEC keeps both ends from passing to any program that either process executes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::perror("wexo-webapi: socketpair");
    return 1;
  }
  // Text still in the buffer would be copied into the child by fork and could be written twice.
  std::cout.flush();
  const pid_t runner = ::fork();
  if (runner < 0) {
    std::perror("wexo-webapi: fork");
    return 1;
  }
  // Each process closes the end it does not use; otherwise it would hold the other side's end open
  // and neither would see the channel close. The child leaves through _exit, so it does not run
  // the parent's exit handlers.
  if (runner == 0) {
    ::close(pair[0]);
    ::_exit(RunRunner(pair[1], options.runner));
  }
  ::close(pair[1]);
  const int channel = pair[0];
  bool channelOpen = true;
  // Closes the channel if it is still owned here, then waits for the runner so that no zombie is
  // left. The wait is repeated when a signal interrupts it. Every return after the fork in the
  // parent has to come through here.
  auto stopRunner = [&] {
    if (channelOpen) ::close(channel);
    while (::waitpid(runner, nullptr, 0) < 0 && errno == EINTR) {
    }
  };

  Json::Value ready;
  // Blocks until the runner reports. Nothing listens before that, so no client is accepted by a
  // server whose runner failed to start.
  if (!ReadMessage(channel, &ready) || !ready["ready"].asBool()) {
    std::cerr << "wexo-webapi: " << ready.get("problem", "the runner did not start").asString()
              << "\n";
    stopRunner();
    return kExitUsage;
  }

  asio::io_context io(kThreads);
  tcp::acceptor acceptor(io);
  tcp::acceptor redirector(io);
  // Bound while still root, because ports below 1024 usually need it.
  if (!Listen(acceptor, options.address, options.port, &problem) ||
      (!options.redirectAddress.empty() &&
       !Listen(redirector, options.redirectAddress, options.redirectPort, &problem))) {
    std::cerr << "wexo-webapi: " << problem << "\n";
    stopRunner();
    return kExitUsage;
  }
  if (!DropPrivileges(httpUid, httpGid)) {
    std::cerr << "wexo-webapi: cannot give up root for " << options.httpUser << "\n";
    stopRunner();
    return 1;
  }
  // Read as the HTTP account, as every reload will be: a key it may not read fails here, at
  // start, not at the first renewal.
  std::unique_ptr<TlsPair> tls;
  if (!options.tlsCert.empty()) {
    tls = std::make_unique<TlsPair>(options.tlsCert, options.tlsKey);
    if (!tls->Load(&problem)) {
      std::cerr << "wexo-webapi: " << problem << " (read as " << options.httpUser << ")\n";
      stopRunner();
      return kExitUsage;
    }
  }

  // From here the channel object uses the descriptor, and the last lines of this function no
  // longer close it themselves.
  RunnerChannel runnerChannel(io, channel);
  const auto shared = std::make_shared<ServerState>(options.limits, runnerChannel,
                                                    HostsFor(options));
  ServerState& state = *shared;
  state.proxies = options.proxies;
  state.metricsFrom = options.metricsFrom;
  // With no --metrics-from, only the loopback addresses count, in both families because a local
  // client may use either.
  if (state.metricsFrom.Empty()) {
    state.metricsFrom.Add("127.0.0.1");
    state.metricsFrom.Add("::1");
  }
  boost::system::error_code ec;
  // Taken from the acceptor and not from options.port, which may be 0.
  if (tls) state.httpsPort = acceptor.local_endpoint(ec).port();
  // Both handlers are set before Start, so a break or an event that comes right away is not
  // missed. The flag is what turns the stop into exit status 1.
  runnerChannel.OnBroken([&io, &state] {
    WEXO_LOG(LOG_ERR, "the runner is gone; stopping");
    state.runnerLost = true;
    io.stop();
  });
  // The runner announces an event by user and id alone, and Tell passes these on to the streams.
  runnerChannel.OnPush("event", [&state](const Json::Value& push) {
    state.streams.Tell(push["user"].asString(), push["id"].asInt64());
  });
  runnerChannel.Start();
  StartAccepting(io, acceptor, state, tls.get());
  if (redirector.is_open()) StartRedirecting(io, redirector, state);
  if (tls) tls->Watch(io, kTlsLook);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping the io_context makes run return in every thread, which leads to the orderly end
  // below.
  signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });

  std::cout << "wexo-webapi: listening on " << ShownUrl(tls ? "https" : "http", acceptor)
            << std::endl;
  if (redirector.is_open()) {
    std::cout << "wexo-webapi: sending " << ShownUrl("http", redirector) << " to https"
              << std::endl;
  }

  std::vector<std::thread> threads;
  // Starts at 1 because the main thread is the fourth: three are created here, and the run call
  // below is the last.
  for (int i = 1; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  // No handler may still be using the channel or the state when the socket is shut down, so the
  // threads are joined first.
  for (std::thread& thread : threads) thread.join();
  // The channel's socket owns the descriptor now: shutting it down ends the runner.
  channelOpen = false;
  ::shutdown(channel, SHUT_RDWR);
  // channelOpen is false by now, so this only waits for the runner to exit.
  stopRunner();
  return state.runnerLost ? 1 : 0;
}

}  // namespace wexo::http
