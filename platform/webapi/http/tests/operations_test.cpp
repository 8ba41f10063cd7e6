// The administrators' routes of the HTTP host, its metrics and its health, through a real
// client on loopback against `wexo-webapi serve` inside the sandbox, with a real delivery
// process, push receiver and SMTP server.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"
#include "mail_server.h"
#include "notification/store.h"
#include "pn_test.h"
#include "push_receiver.h"
#include "serve_process.h"
#include "webapi/http/channel.h"
#include "webapi/http/operations.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::map<std::string, std::string>;
using http_test::Password;
using http_test::Session;
using pn_test::J;

constexpr char kDeliverySettings[] = "/usr/wexo/etc/notification/delivery.conf";
constexpr char kLocal[] = "127.0.0.2";  // the host's --metrics-from
constexpr char kFire[] = "WEXO.Core.PersonalNotification.Event";

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
  Json::Value json;
  int Code() const { return json["error"]["code"].asInt(); }
};

// Waits for the condition itself, with a generous bound that only fails.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The delivery process of the build, as its service starts it.
class Notifyd {
 public:
  Notifyd() {
    const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Notifyd() {
    pn_test::AsRoot root;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// "name{labels}" -> value of every sample, each line checked against the format's grammar
// as far as these series use it.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    EXPECT_NE(std::string::npos, space) << line;
    if (space == std::string::npos) continue;
    char* end = nullptr;
    const std::string value = line.substr(space + 1);
    const double number = value == "+Inf" ? INFINITY : std::strtod(value.c_str(), &end);
    EXPECT_TRUE(value == "+Inf" || (end != nullptr && *end == '\0')) << line;
    EXPECT_EQ(0u, samples.count(line.substr(0, space))) << "twice: " << line;
    samples[line.substr(0, space)] = number;
  }
  return samples;
}

// `promtool check metrics` (Debian's prometheus) on the text: its complaints, "" for none.
std::string Promtool(const std::string& text) {
  const std::string input = pn_test::TempPath("metrics.txt");
  pn_test::WriteFile(input, text);
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::execl("/usr/bin/promtool", "promtool", "check", "metrics", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) said.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return said.empty() ? "promtool failed" : said;
  return said;
}

class OperationsTest : public http_test::HostTest {
 protected:
  std::vector<std::string> ServeOptions() const override {
    return {"--workers", "2", "--metrics-from", kLocal};
  }

  void SetUp() override {
    // Before any process of the host logs its first line.
    syslog_ = std::make_unique<pn_test::Syslog>();
    HostTest::SetUp();
  }

  Answer Send(bhttp::verb verb, const std::string& target, const std::string& body,
              const Headers& headers, const std::string& source = "127.0.0.1") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    bhttp::request<bhttp::string_body> request(verb, target, 11);
    request.set(bhttp::field::host, "127.0.0.1");
    if (!body.empty()) request.set(bhttp::field::content_type, "application/json");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    request.prepare_payload();
    beast::error_code ec;
    bhttp::write(socket, request, ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response, ec);
    Answer answer;
    if (ec) {
      ADD_FAILURE() << "no answer to " << target << ": " << ec.message();
      return answer;
    }
    answer.status = static_cast<int>(response.result_int());
    answer.type = std::string(response[bhttp::field::content_type]);
    answer.body = response.body();
    wexo::http::ParseJsonText(answer.body, &answer.json);
    return answer;
  }

  Answer Get(const std::string& target, const Headers& headers = {},
             const std::string& source = "127.0.0.1") {
    return Send(bhttp::verb::get, target, "", headers, source);
  }

  Answer Post(const std::string& target, const Json::Value& body, const Headers& headers,
              const std::string& source = "127.0.0.1") {
    return Send(bhttp::verb::post, target, wexo::http::CompactJson(body), headers, source);
  }

  Session Login(const std::string& account, const std::string& password = Password()) {
    Json::Value body(Json::objectValue);
    body["account"] = account;
    body["passwd"] = password;
    const Answer answer = Post("/webapi/login", body, {});
    EXPECT_EQ(password == Password(), answer.json["success"].asBool()) << account;
    return {answer.json["data"]["sid"].asString(), answer.json["data"]["csrf"].asString()};
  }

  Answer Call(const Session& who, const std::string& api, const std::string& method,
              const Json::Value& params) {
    Json::Value body(Json::objectValue);
    body["api"] = api;
    body["version"] = 1;
    body["method"] = method;
    body["params"] = params;
    return Post("/webapi/entry", body, who.App());
  }

  // The lines of the host and the delivery process, by their priority (facility left out).
  std::vector<std::pair<int, std::string>> Logged() {
    std::vector<std::pair<int, std::string>> lines;
    for (const pn_test::LogLine& line : syslog_->Take()) {
      lines.emplace_back(LOG_PRI(line.priority), line.message);
    }
    return lines;
  }

  std::unique_ptr<pn_test::Syslog> syslog_;
};

int Count(const std::vector<std::pair<int, std::string>>& lines, int priority,
          const std::string& part) {
  int count = 0;
  for (const auto& [logged, message] : lines) {
    if (logged == priority && message.find(part) != std::string::npos) ++count;
  }
  return count;
}

// Who may use each route: a client without a session, a user, an administrator (as an app and
// as a page, whose POST without its token is no session), and the configured local address
// without a session.
TEST_F(OperationsTest, EachRouteAnswersOnlyWhomItShould) {
  pn_test::WriteFile(kDeliverySettings, "{}");
  const Session alice = Login("alice");
  const Session admin = Login("admin");
  struct Expect {
    int status;
    int code;  // 0: none (a success)
  };
  struct Case {
    bhttp::verb verb;
    const char* target;
    const char* body;
    Expect none, user, administrator, local;
  };
  const Expect kNoSession{200, 106};
  const Expect kNotAdministrator{403, 105};
  const Case cases[] = {
      {bhttp::verb::get, "/webapi/metrics", "", kNoSession, kNotAdministrator, {200, 0}, {200, 0}},
      {bhttp::verb::get, "/webapi/delivery/overview", "", kNoSession, kNotAdministrator,
       {200, 0}, kNoSession},
      {bhttp::verb::post, "/webapi/delivery/retry", R"({"id": 4242})", kNoSession,
       kNotAdministrator, {404, 404}, kNoSession},
      {bhttp::verb::post, "/webapi/delivery/retry", R"({"id": "x"})", kNoSession,
       kNotAdministrator, {400, 114}, kNoSession},
      {bhttp::verb::post, "/webapi/delivery/test_mail", R"({"relay": "none", "to": "a@b.example"})",
       kNoSession, kNotAdministrator, {200, 0}, kNoSession},
      // No delivery process runs: the health says so to everyone.
      {bhttp::verb::get, "/webapi/health", "", {503, 0}, {503, 0}, {503, 0}, {503, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    const std::string body = c.body;
    struct Who {
      const char* name;
      Headers headers;
      std::string source;
      Expect expect;
    };
    const Who who[] = {
        {"no session", {}, "127.0.0.3", c.none},
        {"a user", alice.App(), "127.0.0.3", c.user},
        {"an administrator", admin.App(), "127.0.0.3", c.administrator},
        {"an administrator's page", admin.Page(), "127.0.0.3", c.administrator},
        {"the local address", {}, kLocal, c.local},
    };
    for (const Who& w : who) {
      SCOPED_TRACE(w.name);
      const Answer answer = Send(c.verb, c.target, body, w.headers, w.source);
      EXPECT_EQ(w.expect.status, answer.status) << answer.body;
      EXPECT_EQ(w.expect.code, answer.Code()) << answer.body;
    }
    if (c.verb == bhttp::verb::post) {
      Headers noToken = admin.Page();
      noToken.erase("X-Wexo-Csrf");
      const Answer answer = Send(c.verb, c.target, body, noToken, "127.0.0.3");
      EXPECT_EQ(106, answer.Code()) << "a page's POST without its token: " << answer.body;
    }
  }
  // A request that a proxy the host does not trust forwarded is not the machine's own.
  EXPECT_EQ(106, Get("/webapi/metrics", {{"X-Forwarded-For", "203.0.113.9"}}, kLocal).Code());
}

// A known set of deliveries (to a phone that takes them and to one whose URL may not be
// reached), logins and calls, then the counters as a strict parser reads them; the failures
// in the overview with the receiver's host alone, and a retry that sends one again.
TEST_F(OperationsTest, MetricsAndTheOverviewCountAKnownSetOfDeliveries) {
  // A phone's service that no longer knows "/gone".
  pn_test::PushReceiver receiver([](const std::string& path) { return path == "/gone" ? 410 : 200; });
  ASSERT_TRUE(receiver.Listen());
  const std::string url = receiver.Url("");
  const std::string hostPort = url.substr(url.find("//") + 2);
  pn_test::WriteFile(kDeliverySettings,
                     R"({"poll_ms": 20, "retry_seconds": [1], "push": {"allow_hosts": [")" +
                         hostPort + R"("]}})");
  Login("alice", "not the password");
  const Session alice = Login("alice");
  const Session admin = Login("admin");
  ASSERT_TRUE(Call(alice, "WEXO.Core.PersonalNotification.Settings", "set",
                   J(R"({"package": "BackupCenter", "email_enable": false, "mobile_enable": true})"))
                  .json["success"].asBool());
  const struct {
    const char* uuid;
    std::string registration;
  } phones[] = {{"phone", receiver.Url("/phone?token=s3cret")},
                {"blocked", "http://push.invalid:9/device?token=s3cret"},
                {"gone", receiver.Url("/gone")}};
  for (const auto& phone : phones) {
    Json::Value pair = J(R"({"package": "BackupCenter", "gcm": "g", "app_version": 1,
                             "android_version": 13, "name": "Pixel"})");
    pair["uuid"] = phone.uuid;
    pair["registration_id"] = phone.registration;
    ASSERT_TRUE(Call(alice, "WEXO.Core.PersonalNotification.android", "pair", pair)
                    .json["success"].asBool());
  }
  // All queued before the delivery process starts. The device that is gone answers one of its
  // deliveries or more (one claimed before the unpairing was recorded still goes), and the
  // others are dropped with it.
  constexpr int kFires = 3;
  for (int i = 0; i < kFires; ++i) {
    ASSERT_TRUE(Call(alice, kFire, "fire", J(R"({"package": "BackupCenter"})"))
                    .json["success"].asBool());
  }
  Notifyd notifyd;
  const auto phoneGot = [&] {
    size_t got = 0;
    for (const pn_test::PushRequest& request : receiver.Requests()) got += request.path != "/gone";
    return got;
  };
  ASSERT_TRUE(Eventually([&] { return phoneGot() == kFires; }));

  std::map<std::string, double> samples;
  ASSERT_TRUE(Eventually([&] {
    const Answer metrics = Get("/webapi/metrics", {}, kLocal);
    samples = Samples(metrics.body);
    return samples["wexo_deliveries_total{channel=\"push\",outcome=\"sent\"}"] == kFires &&
           samples["wexo_deliveries_total{channel=\"push\",outcome=\"failed\"}"] == kFires &&
           samples["wexo_deliveries_total{channel=\"push\",outcome=\"gone\"}"] +
                   samples["wexo_deliveries_total{channel=\"push\",outcome=\"dropped\"}"] ==
               kFires;
  })) << Get("/webapi/metrics", {}, kLocal).body;
  const Answer metrics = Get("/webapi/metrics", admin.App());
  EXPECT_EQ(200, metrics.status);
  EXPECT_EQ(0u, metrics.type.rfind("text/plain; version=0.0.4", 0)) << metrics.type;
  EXPECT_EQ("", Promtool(metrics.body)) << metrics.body;
  samples = Samples(metrics.body);
  const std::map<std::string, double> expected = {
      {"wexo_deliveries_total{channel=\"push\",outcome=\"sent\"}", kFires},
      {"wexo_deliveries_total{channel=\"push\",outcome=\"failed\"}", kFires},
      {"wexo_deliveries_total{channel=\"push\",outcome=\"retried\"}", 0},
      {"wexo_deliveries_total{channel=\"mail\",outcome=\"sent\"}", 0},
      {"wexo_delivery_latency_seconds_count{channel=\"push\"}", kFires},
      {"wexo_delivery_latency_seconds_bucket{channel=\"push\",le=\"+Inf\"}", kFires},
      {"wexo_delivery_latency_seconds_count{channel=\"browser\"}", 0},
      {"wexo_outbox_deliveries", 0},
      {"wexo_outbox_oldest_due_seconds", 0},
      {"wexo_notifyd_up", 1},
      {"wexo_logins_total{outcome=\"ok\"}", 2},
      {"wexo_logins_total{outcome=\"refused\"}", 1},
      {"wexo_logins_total{outcome=\"throttled\"}", 0},
      {"wexo_sessions", 2},
      {"wexo_workers", 2},
      {"wexo_streams_open", 0},
      {"wexo_calls_total{method=\"WEXO.Core.PersonalNotification.Event/1/fire\",result=\"ok\"}",
       kFires},
      {"wexo_calls_total{method=\"WEXO.Core.PersonalNotification.android/1/pair\",result=\"ok\"}",
       3},
  };
  for (const auto& [series, value] : expected) {
    ASSERT_EQ(1u, samples.count(series)) << series << " missing in\n" << metrics.body;
    EXPECT_EQ(value, samples[series]) << series;
  }
  const int gone = static_cast<int>(receiver.Requests().size()) - kFires;
  EXPECT_GE(gone, 1);
  EXPECT_EQ(gone, samples["wexo_deliveries_total{channel=\"push\",outcome=\"gone\"}"]);
  EXPECT_EQ(kFires - gone, samples["wexo_deliveries_total{channel=\"push\",outcome=\"dropped\"}"]);
  // Every sent one was sent within the day.
  EXPECT_EQ(kFires, samples["wexo_delivery_latency_seconds_bucket{channel=\"push\",le=\"86400\"}"]);
  const Answer health = Get("/webapi/health");
  EXPECT_EQ(200, health.status) << health.body;
  EXPECT_EQ(J(R"({"http": true, "runner": true, "store": true, "delivery": true})"), health.json);

  const Answer overview = Get("/webapi/delivery/overview", admin.App());
  ASSERT_EQ(200, overview.status) << overview.body;
  const Json::Value& data = overview.json["data"];
  EXPECT_EQ(kFires, data["channels"]["push"]["sent_hour"].asInt()) << overview.body;
  EXPECT_EQ(kFires, data["channels"]["push"]["failed_day"].asInt()) << overview.body;
  EXPECT_EQ(0, data["channels"]["push"]["waiting"].asInt()) << overview.body;
  ASSERT_EQ(static_cast<Json::ArrayIndex>(kFires), data["failures"].size()) << overview.body;
  for (const Json::Value& failure : data["failures"]) {
    EXPECT_EQ("push", failure["channel"].asString());
    EXPECT_EQ("push.invalid", failure["host"].asString());
    EXPECT_FALSE(failure["cause"].asString().empty());
  }
  EXPECT_EQ(std::string::npos, overview.body.find("s3cret")) << overview.body;
  EXPECT_EQ(std::string::npos, metrics.body.find("s3cret"));

  // A retry is one more try at once: refused again, it counts once more. One that did not
  // fail is not tried. (The retried one may have failed again by now: it is no such proof.)
  Json::Value retry(Json::objectValue);
  retry["id"] = data["failures"][0]["id"];
  const Answer retried = Post("/webapi/delivery/retry", retry, admin.Page());
  EXPECT_EQ(200, retried.status) << retried.body;
  Json::Value sentOne(Json::objectValue);
  {
    wexo::notification::Statement query(wexo::notification::Database(),
                                        "SELECT id FROM deliveries WHERE state = 'sent' LIMIT 1");
    ASSERT_EQ(SQLITE_ROW, query.Step());
    sentOne["id"] = static_cast<Json::Int>(query.ColumnInt(0));
  }
  EXPECT_EQ(404, Post("/webapi/delivery/retry", sentOne, admin.Page()).status)
      << "a delivery that did not fail is not tried again";
  ASSERT_TRUE(Eventually([&] {
    return Get("/webapi/delivery/overview", admin.App())
               .json["data"]["failures"].size() == static_cast<Json::ArrayIndex>(kFires);
  }));
  ASSERT_TRUE(Eventually([&] {
    return Samples(Get("/webapi/metrics", {}, kLocal)
                       .body)["wexo_deliveries_total{channel=\"push\",outcome=\"failed\"}"] ==
           kFires + 1;
  }));

  // One line per outcome, at its priority, with nothing secret.
  const std::vector<std::pair<int, std::string>> lines = Logged();
  EXPECT_EQ(kFires, Count(lines, LOG_INFO, "user alice, host 127.0.0.1) sent"));
  EXPECT_EQ(gone, Count(lines, LOG_NOTICE, "host 127.0.0.1) gone, device unpaired"));
  EXPECT_EQ(kFires - gone, Count(lines, LOG_NOTICE, ") dropped: "));
  EXPECT_EQ(kFires + 1, Count(lines, LOG_ERR, "host push.invalid) failed: a device URL must be https"));
  EXPECT_EQ(2, Count(lines, LOG_INFO, "login from 127.0.0.1"));
  EXPECT_EQ(1, Count(lines, LOG_WARNING, "failed login from 127.0.0.1"));
  EXPECT_EQ(1, Count(lines, LOG_NOTICE, "tried again at an administrator's word"));
  for (const auto& [priority, message] : lines) {
    EXPECT_EQ(std::string::npos, message.find("s3cret")) << message;
    EXPECT_EQ(std::string::npos, message.find(Password())) << message;
    EXPECT_EQ(std::string::npos, message.find(alice.sid)) << message;
  }
}

// "Send a test mail" through the sandbox's real SMTP server: its own reply line comes back;
// an unknown relay is said as such.
TEST_F(OperationsTest, ATestMailShowsTheRelaysOwnAnswer) {
  pn_test::MailServer server;
  pn_test::WriteFile(kDeliverySettings,
                     R"({"mail": {"relays": {"local": {"host": "127.0.0.1", "port": 2525,
                         "sender": "appliance@example.org"}}}})");
  const Session admin = Login("admin");
  const Answer overview = Get("/webapi/delivery/overview", admin.App());
  EXPECT_EQ(J(R"([{"name": "local", "host": "127.0.0.1"}])"), overview.json["data"]["relays"]);
  const Answer sent = Post("/webapi/delivery/test_mail",
                           J(R"({"relay": "local", "to": "admin@example.org"})"), admin.Page());
  ASSERT_EQ(200, sent.status) << sent.body;
  EXPECT_TRUE(sent.json["data"]["accepted"].asBool()) << sent.body;
  EXPECT_EQ(0u, sent.json["data"]["reply"].asString().rfind("250 ", 0)) << sent.body;
  const std::vector<std::string> mails = server.Delivered();
  ASSERT_EQ(1u, mails.size()) << server.Log();
  EXPECT_EQ("<admin@example.org>", pn_test::HeaderValues(mails[0], "To").at(0));

  const Answer unknown = Post("/webapi/delivery/test_mail",
                              J(R"({"relay": "other", "to": "admin@example.org"})"), admin.Page());
  EXPECT_FALSE(unknown.json["data"]["accepted"].asBool()) << unknown.body;
  EXPECT_EQ("no relay is named \"other\"", unknown.json["data"]["reply"].asString());
}

// A failure names the receiver by its host alone: never a user, a password, a port, a path or
// a query of a device's URL.
TEST(UrlHost, IsTheHostOfTheAuthorityAlone) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://Push.Example.net/send?token=s3cret", "push.example.net"},
      {"https://user:s3cret@push.example.net:8443/x", "push.example.net"},
      {"https://push.example.net/path@s3cret", "push.example.net"},
      {"https://[2001:DB8::1]:443/p", "2001:db8::1"},
      {"http://127.0.0.1:9#frag", "127.0.0.1"},
      {"a-token-without-a-scheme", ""},
      {"https://[2001:db8::1/p", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.host, wexo::http::UrlHost(c.url)) << c.url;
}

}  // namespace
