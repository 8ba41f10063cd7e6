// The host without TLS behind a trusted reverse proxy: the client's scheme and address as the
// proxy names them (for the cookie, the login throttle and the caps), and the names served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pn_test.h"
#include "tls_fixture.h"
#include "webapi/http/proxy.h"

namespace tls_test {
namespace {

// A host without TLS behind a proxy that speaks TLS to its clients; 127.0.0.2 is the proxy.
class ProxyTest : public TlsTest {
 protected:
  bool Tls() const override { return false; }
  std::vector<std::string> Options() const override {
    return {"--trusted-proxy", "127.0.0.2", "--trusted-proxy", "2001:db8::/32",
            "--max-per-address", "100"};
  }
};

// Only the trusted proxy's word on the client's scheme sets Secure.
TEST_F(ProxyTest, TheCookieIsSecureWhenATrustedProxySaysTheClientCameOverHttps) {
  struct Case {
    std::string from, proto;
    bool secure;
  };
  const Case cases[] = {
      {"127.0.0.2", "https", true},
      {"127.0.0.2", "http", false},
      {"127.0.0.2", "", false},
      {"127.0.0.3", "https", false},
  };
  for (const Case& c : cases) {
    Client client;
    client.From(c.from);
    std::vector<std::string> headers;
    if (!c.proto.empty()) headers.push_back("X-Forwarded-Proto: " + c.proto);
    const Reply login = client.Post(base_ + "/webapi/login", Form("alice", Password()), headers);
    ASSERT_TRUE(login.json["success"].asBool()) << c.from << " " << c.proto << ": " << login.body;
    EXPECT_EQ(login.Header("set-cookie").find("; secure") != std::string::npos, c.secure)
        << c.from << " " << c.proto << ": " << login.Header("set-cookie");
  }
}

// Sends a login with a wrong password from `source` without waiting for the answer; the
// connection stays open until the descriptor is closed.
int SendWrongLogin(unsigned short port, const std::string& source, const std::string& forwarded) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  const std::string body = Form("alice", "wrong");
  const std::string request = "POST /webapi/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "X-Forwarded-For: " + forwarded + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  return fd;
}

// Logins sprayed through the proxy for one client use up that client's turns, not the proxy's
// nor anyone else's; a forged X-Forwarded-For from an untrusted peer counts for the peer.
TEST_F(ProxyTest, TheLoginThrottleCountsTheClientTheTrustedProxyNames) {
  const auto port =
      static_cast<unsigned short>(std::atoi(base_.c_str() + base_.rfind(':') + 1));
  // 4 attempts of an address out at once and 64 held: the next is refused untried.
  std::vector<int> sprayed;
  for (int i = 0; i < 70; ++i) {
    // Half of them name the proxy itself after the client: still that client.
    sprayed.push_back(
        SendWrongLogin(port, "127.0.0.2", i % 2 ? "198.51.100.9" : "198.51.100.9, 127.0.0.2"));
    sprayed.push_back(SendWrongLogin(port, "127.0.0.3", "198.51.100.20"));
  }
  ASSERT_TRUE(Logged("failed login from 198.51.100.9"));
  ASSERT_TRUE(Logged("failed login from 127.0.0.3"));
  const auto login = [&](const std::string& from, const std::string& forwarded) {
    Client client;
    client.From(from);
    return client.Post(base_ + "/webapi/login", Form("bob", Password()),
                       {"X-Forwarded-For: " + forwarded})
        .json["success"]
        .asBool();
  };
  EXPECT_FALSE(login("127.0.0.2", "198.51.100.9"));
  EXPECT_TRUE(login("127.0.0.2", "198.51.100.10"));
  EXPECT_TRUE(login("127.0.0.2", "198.51.100.20"));
  EXPECT_FALSE(login("127.0.0.3", "198.51.100.21"));
  const std::string log = pn_test::ReadFile("/var/log/wexo/syslog");
  EXPECT_THAT(log, Not(HasSubstr("failed login from 127.0.0.2")));
  EXPECT_THAT(log, Not(HasSubstr("failed login from 198.51.100.20")));
  for (int fd : sprayed) ::close(fd);
}

class ProxyCapTest : public ProxyTest {
 protected:
  std::vector<std::string> Options() const override {
    return {"--trusted-proxy", "127.0.0.2", "--max-per-address", "2"};
  }
};

// The proxy's connections are not capped as one address: each counts for the client its
// request names.
TEST_F(ProxyCapTest, ConnectionsThroughTheProxyAreCappedPerForwardedClient) {
  std::vector<std::unique_ptr<Client>> clients;
  const auto open = [&](const std::string& forwarded) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->From("127.0.0.2");
    return clients.back()->Get(base_ + "/", {"X-Forwarded-For: " + forwarded});
  };
  EXPECT_EQ(open("198.51.100.1").status, 200);
  EXPECT_EQ(open("198.51.100.1").status, 200);
  EXPECT_EQ(open("198.51.100.1").status, 429);
  EXPECT_EQ(open("198.51.100.2").status, 200);
  EXPECT_EQ(open("198.51.100.2").status, 200);
  // A forged header from another peer is not believed: that peer holds its own two.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->From("127.0.0.3");
    const Reply reply = clients.back()->Get(base_ + "/", {"X-Forwarded-For: 198.51.100.3"});
    EXPECT_EQ(reply.code == CURLE_OK && reply.status == 200, i < 2) << i;
  }
}

// Debian's nginx in front of a host without TLS, configured as docs/operations.md shows: it speaks
// HTTPS to the clients on 127.0.0.1:8443 (the sandbox's network is the test's own), and the
// host believes it alone.
class NginxTest : public ProxyTest {
 protected:
  std::vector<std::string> Options() const override { return {"--trusted-proxy", "127.0.0.1"}; }

  void SetUp() override {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
    ProxyTest::SetUp();
    if (HasFatalFailure()) return;
    proxyCert_ = dir_ + "/proxy.crt";
    MakePair(proxyCert_, dir_ + "/proxy.key");
    const std::string upstream = base_.substr(std::string("http://").size());
    pn_test::WriteFile(dir_ + "/nginx.conf",
                       "pid " + dir_ + "/nginx.pid;\nerror_log stderr;\nevents {}\nhttp {\n"
                       "  access_log off;\n"
                       "  client_body_temp_path " + dir_ + "/body;\n"
                       "  proxy_temp_path " + dir_ + "/proxy;\n"
                       "  fastcgi_temp_path " + dir_ + "/fastcgi;\n"
                       "  uwsgi_temp_path " + dir_ + "/uwsgi;\n"
                       "  scgi_temp_path " + dir_ + "/scgi;\n"
                       "  upstream wexo { server " + upstream + "; keepalive 16; }\n"
                       "  server {\n"
                       "    listen 127.0.0.1:8443 ssl;\n"
                       "    ssl_certificate " + proxyCert_ + ";\n"
                       "    ssl_certificate_key " + dir_ + "/proxy.key;\n"
                       "    location / {\n"
                       "      proxy_pass http://wexo;\n"
                       "      proxy_http_version 1.1;\n"
                       "      proxy_set_header Connection \"\";\n"
                       "      proxy_set_header Host $host;\n"
                       "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                       "      proxy_set_header X-Forwarded-Proto $scheme;\n"
                       "      proxy_buffering off;\n"
                       "      proxy_read_timeout 1h;\n"
                       "    }\n"
                       "  }\n"
                       "}\n");
    nginx_ = ::fork();
    if (nginx_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-e", "stderr", "-p", dir_.c_str(), "-c",
              (dir_ + "/nginx.conf").c_str(), "-g", "daemon off;", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(Eventually([&] {
      if (::waitpid(nginx_, nullptr, WNOHANG) == nginx_) {
        nginx_ = -1;
        return true;
      }
      Client probe;
      probe.TrustOnly(proxyCert_);
      return probe.Get("https://127.0.0.1:8443/").status == 200;
    }));
    ASSERT_GT(nginx_, 0) << "nginx ended";
  }

  void TearDown() override {
    if (nginx_ > 0) {
      ::kill(nginx_, SIGTERM);
      ::waitpid(nginx_, nullptr, 0);
    }
    if (pid_ > 0) ProxyTest::TearDown();
  }

  pid_t nginx_ = -1;
  std::string proxyCert_;
};

TEST_F(NginxTest, ALoginThroughTheProxyCountsTheClientAndGetsASecureCookie) {
  Client phone;
  phone.TrustOnly(proxyCert_);
  phone.From("127.0.0.3");
  // A header the client forges stays left of the address nginx appends.
  const Reply wrong = phone.Post("https://127.0.0.1:8443/webapi/login", Form("alice", "wrong"),
                                 {"X-Forwarded-For: 198.51.100.66"});
  EXPECT_EQ(wrong.json["error"]["code"].asInt(), 400) << wrong.body;
  EXPECT_TRUE(Logged("failed login from 127.0.0.3"));
  const Reply login = phone.Post("https://127.0.0.1:8443/webapi/login", Form("alice", Password()));
  ASSERT_TRUE(login.json["success"].asBool()) << login.body;
  EXPECT_THAT(login.Header("set-cookie"), HasSubstr("; secure"));
  const Reply call = phone.Post("https://127.0.0.1:8443/webapi/entry",
                                "api=WEXO.Core.PersonalNotification.Settings&version=1&method=get"
                                "&package=qor",
                                {"X-Wexo-Sid: " + login.json["data"]["sid"].asString()});
  EXPECT_TRUE(call.json["success"].asBool()) << call.body;
  EXPECT_THAT(pn_test::ReadFile("/var/log/wexo/syslog"), Not(HasSubstr("198.51.100.66")));
}

// Listening on one address, the host still answers to the machine's other names and to every
// address of its interfaces, as read at start.
class MachineNamesTest : public ProxyTest {
 protected:
  std::vector<std::string> Options() const override { return {}; }
  void SetUp() override {
    const pn_test::RunResult added =
        pn_test::Run({"ip", "address", "add", "192.0.2.77/32", "dev", "lo"});
    ASSERT_EQ(added.status, 0) << added.err;
    ProxyTest::SetUp();
  }
};

TEST_F(MachineNamesTest, TheMachinesNamesAndAddressesAreServedAndNoOthers) {
  char machine[256] = {};
  ASSERT_EQ(::gethostname(machine, sizeof(machine) - 1), 0);
  struct Case {
    std::string host;
    long status;
  };
  const Case cases[] = {
      {"192.0.2.77", 200}, {"192.0.2.77:8443", 200}, {machine, 200}, {"localhost", 200},
      {"192.0.2.78", 421}, {"evil.example", 421},
  };
  for (const Case& c : cases) {
    Client client;
    EXPECT_EQ(client.Get(base_ + "/", {"Host: " + c.host}).status, c.status) << c.host;
  }
}

TEST(TrustedProxies, OnlyATrustedPeersHeadersAreBelieved) {
  wexo::http::TrustedProxies proxies;
  for (const char* entry : {"192.0.2.10", "10.0.0.0/8", "2001:db8:1::/48", "::1"}) {
    EXPECT_TRUE(proxies.Add(entry)) << entry;
  }
  for (const char* entry : {"", "192.0.2.1/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/x",
                            "proxy.example", "192.0.2.1/8/8", "10.0.0.1:80"}) {
    EXPECT_FALSE(proxies.Add(entry)) << entry;
  }
  struct Case {
    std::string peer;
    std::vector<std::string_view> forwardedFor, proto;
    std::string client;
    bool forwarded;
    int https;  // -1: not said
  };
  const Case cases[] = {
      // Not trusted: the headers change nothing.
      {"198.51.100.1", {"203.0.113.5"}, {"https"}, "198.51.100.1", false, -1},
      {"10.0.0.1.5", {"203.0.113.5"}, {}, "10.0.0.1.5", false, -1},
      {"11.0.0.1", {"203.0.113.5"}, {}, "11.0.0.1", false, -1},
      // Trusted, by address, by network, IPv4-mapped, IPv6.
      {"192.0.2.10", {"203.0.113.5"}, {"https"}, "203.0.113.5", true, 1},
      {"10.200.3.4", {" 203.0.113.5 "}, {"HTTP"}, "203.0.113.5", true, 0},
      {"::ffff:10.1.1.1", {"203.0.113.5"}, {}, "203.0.113.5", true, -1},
      {"2001:db8:1:ff::7", {"2001:db8:2::9"}, {}, "2001:db8:2::9", true, -1},
      {"::1", {"::ffff:203.0.113.5"}, {}, "203.0.113.5", true, -1},
      // The right-most hop that is not itself a trusted proxy; forged entries before it stay.
      {"10.0.0.1", {"1.1.1.1, 203.0.113.5, 10.0.0.2"}, {}, "203.0.113.5", true, -1},
      {"10.0.0.1", {"1.1.1.1", "203.0.113.5", "10.0.0.2, 192.0.2.10"}, {}, "203.0.113.5", true, -1},
      // All hops trusted: the left-most; none: the peer.
      {"10.0.0.1", {"10.0.0.9, 192.0.2.10"}, {}, "10.0.0.9", true, -1},
      {"10.0.0.1", {}, {"https"}, "10.0.0.1", true, 1},
      // An entry that is no address ends the walk at the trusted hop before it.
      {"10.0.0.1", {"203.0.113.5, unknown"}, {}, "10.0.0.1", true, -1},
      {"10.0.0.1", {"203.0.113.5, 10.0.0.3, 203.0.113.6:443"}, {}, "10.0.0.1", true, -1},
      {"10.0.0.1", {"203.0.113.5,,10.0.0.3"}, {}, "10.0.0.3", true, -1},
      // A scheme counts only as one value of the two it may be.
      {"10.0.0.1", {}, {"https, http"}, "10.0.0.1", true, -1},
      {"10.0.0.1", {}, {"https", "https"}, "10.0.0.1", true, -1},
      {"10.0.0.1", {}, {"wss"}, "10.0.0.1", true, -1},
  };
  for (const Case& c : cases) {
    const auto got = proxies.ClientOf(c.peer, c.forwardedFor, c.proto);
    EXPECT_EQ(got.address, c.client) << c.peer;
    EXPECT_EQ(got.forwarded, c.forwarded) << c.peer;
    EXPECT_EQ(got.https ? (*got.https ? 1 : 0) : -1, c.https) << c.peer;
  }
  EXPECT_FALSE(wexo::http::TrustedProxies().Trusted("10.0.0.1"));
}

}  // namespace
}  // namespace tls_test
