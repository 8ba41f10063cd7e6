// HTTPS, the redirecting plain listener and trusted reverse proxies of `wexo-webapi serve`,
// through libcurl (a real TLS client that checks the certificate against the one the test
// made), inside the sandbox's own network namespace.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pn_test.h"
#include "webapi/http/proxy.h"
#include "webapi/http/channel.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string Password() {
  const char* password = std::getenv("WEXO_SANDBOX_PASSWORD");
  return password != nullptr ? password : "";
}

// A self-signed certificate for 127.0.0.1 and localhost and its key, readable by the HTTP
// process's account as the package makes them (root, its group, 0640).
void MakePair(const std::string& cert, const std::string& key) {
  const pn_test::RunResult made = pn_test::Run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(::chown(key.c_str(), 0, pn_test::Gid("nobody")), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
}

// Puts `content` at `path` as a new file renamed over it, as a renewal does.
void Replace(const std::string& path, const std::string& content, mode_t mode, gid_t group) {
  const std::string partial = path + ".new";
  pn_test::WriteFile(partial, content, "root", mode);
  ASSERT_EQ(::chown(partial.c_str(), 0, group), 0);
  ASSERT_EQ(::rename(partial.c_str(), path.c_str()), 0);
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;  // the head as received, lower-cased names and all
  std::string body;
  Json::Value json;
  long connects = 0;  // new connections this request made (0: an open one served it)

  std::string Header(const std::string& name) const {
    const std::string wanted = "\n" + name + ":";
    const size_t at = headers.find(wanted);
    if (at == std::string::npos) return "";
    size_t start = at + wanted.size();
    while (start < headers.size() && headers[start] == ' ') ++start;
    return headers.substr(start, headers.find('\r', start) - start);
  }
};

// One client; its connection stays open from one request to the next.
class Client {
 public:
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The certificate the server's must be (none: the server is not checked).
  void TrustOnly(const std::string& cert) { cert_ = cert; }
  // A source address of its own (another loopback address stands for another machine).
  void From(const std::string& source) { source_ = source; }
  // At most TLS 1.1, and every cipher the client's library has.
  void OldTls() { oldTls_ = true; }

  Reply Get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return Perform(url, nullptr, headers);
  }
  Reply Post(const std::string& url, const std::string& form,
             const std::vector<std::string>& headers = {}) {
    return Perform(url, &form, headers);
  }

 private:
  static size_t Append(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }

  Reply Perform(const std::string& url, const std::string* form,
                const std::vector<std::string>& headers) {
    Reply reply;
    reply.headers = "\n";
    std::string lowered;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Append);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &lowered);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, cert_.empty() ? 0L : 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, cert_.empty() ? 0L : 2L);
    if (!cert_.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, cert_.c_str());
    if (!source_.empty()) curl_easy_setopt(curl_, CURLOPT_INTERFACE, source_.c_str());
    if (oldTls_) {
      curl_easy_setopt(curl_, CURLOPT_SSLVERSION,
                       CURL_SSLVERSION_TLSv1_1 | CURL_SSLVERSION_MAX_TLSv1_1);
      curl_easy_setopt(curl_, CURLOPT_SSL_CIPHER_LIST, "DEFAULT@SECLEVEL=0");
    }
    if (form != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form->c_str());
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    reply.code = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &reply.connects);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers += lowered;
    wexo::http::ParseJsonText(reply.body, &reply.json);
    return reply;
  }

  CURL* curl_;
  std::string cert_, source_;
  bool oldTls_ = false;
};

std::string Form(const std::string& account, const std::string& password) {
  return "account=" + account + "&passwd=" + password;
}

// Waits (with a bound that only fails) until `done` holds.
template <typename Condition>
bool Eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// `wexo-webapi serve` on 127.0.0.1 with a test certificate, and its lines of where it listens.
class TlsTest : public ::testing::Test {
 protected:
  virtual bool Tls() const { return true; }
  virtual std::vector<std::string> Options() const { return {}; }

  void SetUp() override {
    ASSERT_FALSE(Password().empty()) << "WEXO_SANDBOX_PASSWORD is not set";
    std::string dir = pn_test::TempPath("tls_test.XXXXXX");
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    cert_ = dir_ + "/host.crt";
    key_ = dir_ + "/host.key";
    if (Tls()) MakePair(cert_, key_);

    const std::string build = pn_test::BuildDir();
    std::vector<std::string> args = {build + "/bin/wexo-webapi", "serve", "--listen",
                                     "127.0.0.1:0", "--workers", "1", "--module",
                                     build + "/lib/WEXO.Core.PersonalNotification.so"};
    if (Tls()) {
      args.insert(args.end(), {"--tls-cert", cert_, "--tls-key", key_});
    }
    for (const std::string& option : Options()) args.push_back(option);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    const bool redirects = std::find(args.begin(), args.end(), "--redirect-listen") != args.end();
    for (int lines = redirects ? 2 : 1; lines > 0 && ::read(out[0], &c, 1) == 1;) {
      if (c == '\n') {
        printed_.push_back(line);
        line.clear();
        --lines;
      } else {
        line += c;
      }
    }
    ::close(out[0]);
    ASSERT_FALSE(printed_.empty()) << "serve printed nothing";
    base_ = printed_[0].substr(printed_[0].find("http"));
    base_.pop_back();  // the final "/"
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "serve ended with " << status;
    }
    pn_test::RemoveTree(dir_);
  }

  // Whether the system log has a line containing `text`, waiting for it.
  static bool Logged(const std::string& text) {
    return Eventually([&] {
      return pn_test::ReadFile("/var/log/wexo/syslog").find(text) != std::string::npos;
    });
  }

  std::string dir_, cert_, key_;
  pid_t pid_ = -1;
  std::vector<std::string> printed_;
  std::string base_;  // "https://127.0.0.1:PORT"
};

TEST_F(TlsTest, AnAppLogsInAndCallsOverHttpsWithASecureCookie) {
  ASSERT_EQ(base_.rfind("https://127.0.0.1:", 0), 0u) << printed_[0];
  Client app;
  app.TrustOnly(cert_);
  const Reply page = app.Get(base_ + "/");
  ASSERT_EQ(page.code, CURLE_OK) << curl_easy_strerror(page.code);
  EXPECT_EQ(page.status, 200);

  const Reply login = app.Post(base_ + "/webapi/login", Form("alice", Password()));
  ASSERT_TRUE(login.json["success"].asBool()) << login.body;
  EXPECT_THAT(login.Header("set-cookie"), HasSubstr("; secure"));
  const Reply call = app.Post(base_ + "/webapi/entry",
                              "api=WEXO.Core.PersonalNotification.Settings&version=1&method=get"
                              "&package=qor",
                              {"X-Wexo-Sid: " + login.json["data"]["sid"].asString()});
  EXPECT_TRUE(call.json["success"].asBool()) << call.body;
  EXPECT_TRUE(call.json["data"].isMember("email_enable")) << call.body;
  const Reply logout = app.Post(base_ + "/webapi/logout", "",
                                {"X-Wexo-Sid: " + login.json["data"]["sid"].asString()});
  EXPECT_THAT(logout.Header("set-cookie"), HasSubstr("; secure"));

  // Plain HTTP on the HTTPS port gets no page.
  Client plain;
  const Reply refused = plain.Get("http" + base_.substr(5) + "/");
  EXPECT_TRUE(refused.code != CURLE_OK || refused.status == 0) << refused.status;
}

// A changed pair serves new connections; a pair that does not load (not PEM, or a key that is
// not the certificate's) leaves the one before, and an open connection keeps its own.
TEST_F(TlsTest, AChangedPairIsTakenWithoutARestartAndABadOneKeptOut) {
  const std::string oldCert = dir_ + "/old.crt", newCert = dir_ + "/new.crt",
                    newKey = dir_ + "/new.key";
  pn_test::WriteFile(oldCert, pn_test::ReadFile(cert_));
  MakePair(newCert, newKey);
  const gid_t group = pn_test::Gid("nobody");
  Client open;
  open.TrustOnly(oldCert);
  ASSERT_EQ(open.Get(base_ + "/").code, CURLE_OK);

  Replace(cert_, "not a certificate\n", 0644, 0);
  ASSERT_TRUE(Logged("the changed TLS pair does not load, the previous one stays: " + cert_));
  // The new certificate beside the old key: a pair that does not match.
  Replace(cert_, pn_test::ReadFile(newCert), 0644, 0);
  ASSERT_TRUE(Logged(key_ + " does not load as the key of " + cert_));
  Client fresh;
  fresh.TrustOnly(oldCert);
  const Reply stillOld = fresh.Get(base_ + "/");
  EXPECT_EQ(stillOld.code, CURLE_OK) << curl_easy_strerror(stillOld.code);
  EXPECT_EQ(stillOld.connects, 1);

  Replace(key_, pn_test::ReadFile(newKey), 0640, group);
  EXPECT_TRUE(Eventually([&] {
    Client renewed;
    renewed.TrustOnly(newCert);
    return renewed.Get(base_ + "/").code == CURLE_OK;
  })) << "the new pair was never served";
  Client notOld;
  notOld.TrustOnly(oldCert);
  EXPECT_NE(notOld.Get(base_ + "/").code, CURLE_OK);
  const Reply kept = open.Get(base_ + "/");
  EXPECT_EQ(kept.code, CURLE_OK);
  EXPECT_EQ(kept.connects, 0) << "the open connection was not the one that answered";
}

// A system whose OpenSSL settings allow every protocol version and cipher (for the host and
// the client alike, through OPENSSL_CONF), so that the host's own floor is what refuses.
class PermissiveSystemTest : public TlsTest {
 protected:
  void SetUp() override {
    const std::string conf = pn_test::TempPath("tls_test_openssl.cnf");
    pn_test::WriteFile(conf,
                       "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                       "system_default = permissive\n[permissive]\nMinProtocol = TLSv1\n"
                       "CipherString = DEFAULT@SECLEVEL=0\n");
    ::setenv("OPENSSL_CONF", conf.c_str(), 1);
    TlsTest::SetUp();
  }
};

TEST_F(PermissiveSystemTest, TlsBelowVersion12IsRefused) {
  Client old;
  old.OldTls();
  const Reply refused = old.Get(base_ + "/");
  EXPECT_EQ(refused.code, CURLE_SSL_CONNECT_ERROR) << curl_easy_strerror(refused.code);
  Client current;
  EXPECT_EQ(current.Get(base_ + "/").status, 200);
}

class RedirectTest : public TlsTest {
 protected:
  std::vector<std::string> Options() const override {
    return {"--redirect-listen", "127.0.0.1:0"};
  }
};

// The plain listener serves no page and no API: every request is sent to the same host and
// target over https, after the Host check.
TEST_F(RedirectTest, PlainHttpOnlyRedirectsToTheSameHostAndTarget) {
  ASSERT_EQ(printed_.size(), 2u);
  const std::string plain = printed_[1].substr(printed_[1].find("http://"),
                                               printed_[1].find("/ to https") -
                                                   printed_[1].find("http://"));
  const std::string https = base_;
  struct Case {
    bool post;
    std::string target, host;
    long status;
    std::string location;
  };
  const std::string port = https.substr(https.rfind(':'));
  const Case cases[] = {
      {false, "/", "", 301, "https://127.0.0.1" + port + "/"},
      {false, "/webapi/events?last=4", "", 301,
       "https://127.0.0.1" + port + "/webapi/events?last=4"},
      {false, "/app.js", "Host: LocalHost:80", 301, "https://localhost" + port + "/app.js"},
      {true, "/webapi/login", "", 308, "https://127.0.0.1" + port + "/webapi/login"},
      {true, "/webapi/entry", "", 308, "https://127.0.0.1" + port + "/webapi/entry"},
      {false, "/", "Host: evil.example", 421, ""},
  };
  for (const Case& c : cases) {
    Client client;
    std::vector<std::string> headers;
    if (!c.host.empty()) headers.push_back(c.host);
    const Reply reply = c.post ? client.Post(plain + c.target, Form("alice", Password()), headers)
                               : client.Get(plain + c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.host;
    EXPECT_EQ(reply.Header("location"), c.location) << c.target << " " << c.host;
    EXPECT_EQ(reply.Header("set-cookie"), "") << c.target;
    EXPECT_FALSE(reply.json.isObject()) << c.target << ": " << reply.body;
  }
  // The way it points to serves the login.
  Client app;
  app.TrustOnly(cert_);
  const Reply login = app.Post(https + "/webapi/login", Form("alice", Password()));
  EXPECT_TRUE(login.json["success"].asBool()) << login.body;
}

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

// Debian's nginx in front of a host without TLS, configured as the README shows: it speaks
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
