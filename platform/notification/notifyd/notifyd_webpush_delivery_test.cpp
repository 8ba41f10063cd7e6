// Web Push as the push service receives it, opened by a user agent of the test's own: the
// encrypted and signed message, the answers that unpair, fail or wait, and the key pair.
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notification/notification.h"
#include "notification/notifyd/notifyd_fixture.h"

namespace notifyd_test {
namespace {

constexpr char kVapidPublicFile[] = "/usr/wexo/var/notification/vapid_public.txt";
constexpr char kVapidPrivateFile[] = "/usr/wexo/var/notification/vapid_private.pem";

// A subscription's keys as a browser makes them (by python3-cryptography, not our code).
struct Subscriber {
  std::string p256dh;
  std::string auth;
  std::string key;  // the private scalar
};

Subscriber Subscribe() {
  const pn_test::RunResult made = pn_test::Run({"python3", PN_WEBPUSH_CHECK, "subscribe"});
  EXPECT_EQ(0, made.status) << made.err;
  const Json::Value keys = J(made.out);
  return {keys["p256dh"].asString(), keys["auth"].asString(), keys["private"].asString()};
}

// A browser subscription as the page's host route stores it.
void PairBrowser(const char* user, const std::string& endpoint, const Subscriber& keys) {
  Json::Value identity(Json::objectValue);
  identity["endpoint"] = endpoint;
  Json::Value info(Json::objectValue);
  info["name"] = "Firefox on the desk";
  info["registration_id"] = endpoint;
  info["gcm"]["p256dh"] = keys.p256dh;
  info["gcm"]["auth"] = keys.auth;
  NDevice* device = nullptr;
  ASSERT_EQ(0, WEXONDeviceAlloc(&device));
  WEXONdeviceSetCString(&device->user, user);
  WEXONdeviceSetCString(&device->package, "browser");
  WEXONdeviceSetCString(&device->type, "browser");
  WEXONdeviceSetCString(&device->identity, pn_test::Text(identity).c_str());
  WEXONdeviceSetCString(&device->info, pn_test::Text(info).c_str());
  EXPECT_GT(WEXOPersonalNotifictionDevicePair(device), 0);
  WEXONDeviceFree(device);
}

// An android device paired with Web Push keys, its "gcm" the JSON text of {"p256dh", "auth"}.
void PairAndroidWebPush(const char* user, const std::string& uuid, const std::string& endpoint,
                        const Subscriber& keys) {
  Json::Value gcm(Json::objectValue);
  gcm["p256dh"] = keys.p256dh;
  gcm["auth"] = keys.auth;
  Json::Value params = J(R"({"package": "BackupCenter", "app_version": 2.1,
                             "android_version": 14, "name": "Pixel"})");
  params["uuid"] = uuid;
  params["registration_id"] = endpoint;
  params["gcm"] = pn_test::Text(gcm);
  ASSERT_TRUE(Module::Get().Call(user, "android", "pair", params).success);
}

void FireFailed(const char* user, const std::string& task) {
  Json::Value params = J(R"({"package": "BackupCenter", "tag": "BackupFailed"})");
  params["extra_info"]["TASK"] = task;
  params["extra_info"]["REASON"] = "disk full";
  ASSERT_TRUE(Module::Get().Call(user, "Event", "fire", params).success);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The push as its user agent reads it: the VAPID header checked against the key file and the
// receiver's origin, the body decrypted; null (the test failed) when either is wrong.
Json::Value Open(const Subscriber& keys, const Request& request, const std::string& origin) {
  const std::string bodyFile = pn_test::TempPath("push-body");
  pn_test::WriteFile(bodyFile, request.body);
  const pn_test::RunResult opened = pn_test::Run(
      {"python3", PN_WEBPUSH_CHECK, "open", keys.key, keys.auth, bodyFile,
       request.headers.count("authorization") ? request.headers.at("authorization") : "",
       Trimmed(pn_test::ReadFile(kVapidPublicFile)), origin, std::to_string(std::time(nullptr))});
  EXPECT_EQ(0, opened.status) << request.path << ": " << opened.err;
  return opened.status == 0 ? J(opened.out) : Json::Value();
}

std::string OriginOf(const pn_test::PushReceiver& receiver) {
  const std::string url = receiver.Url("");
  return url.substr(0, url.find('/', url.find("//") + 2));
}

// Each delivery's state and detail by the endpoint (or android uuid) of its device.
std::map<std::string, std::string> EndsByDevice() {
  std::map<std::string, std::string> ends;
  Statement ended(Database(),
                  "SELECT coalesce(json_extract(v.identity, '$.endpoint'),"
                  " json_extract(v.identity, '$.uuid'), d.device_id), d.state,"
                  " coalesce(d.detail, '') FROM deliveries d LEFT JOIN devices v"
                  " ON v.id = d.device_id");
  while (ended.Step() == SQLITE_ROW) {
    ends[ended.ColumnText(0)] = std::string(ended.ColumnText(1)) + ": " + ended.ColumnText(2);
  }
  return ends;
}

// "desktop" reaches the user's browsers besides the page, "mobile" the android devices: each
// subscription gets its message encrypted for it alone and signed with the appliance's key, in
// the user's language; a plain device URL still gets the plain text.
TEST(NotifydWebPush, BrowsersAndAndroidSubscriptionsGetWhatTheirUserAgentOpens) {
  Receiver receiver([](const std::string&) { return 201; });
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  TurnMobileOn("alice");
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/usersettings",
                     R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  const Subscriber browser = Subscribe();
  const Subscriber android = Subscribe();
  const Subscriber other = Subscribe();
  PairBrowser("alice", receiver.Url("/wp/browser"), browser);
  PairAndroidWebPush("alice", "pixel", receiver.Url("/wp/android"), android);
  Pair("alice", "plain", receiver.Url("/up/plain"));
  PairBrowser("bob", receiver.Url("/wp/bob"), other);
  Notifyd notifyd;
  Fire("alice", "weekly");       // mobile and desktop
  FireFailed("alice", "nightly");  // desktop alone by default
  ASSERT_TRUE(Eventually([] { return AllEnded(4); }));
  EXPECT_EQ(4, States()["sent"]) << pn_test::Text(Json::Value(EndsByDevice().size()));

  std::map<std::string, std::vector<Request>> byPath;
  for (const Request& request : receiver.Requests()) byPath[request.path].push_back(request);
  ASSERT_EQ(2u, byPath["/wp/browser"].size());
  ASSERT_EQ(1u, byPath["/wp/android"].size());
  ASSERT_EQ(1u, byPath["/up/plain"].size());
  EXPECT_EQ(0u, byPath.count("/wp/bob"));
  EXPECT_EQ("Backup task weekly finished.", byPath["/up/plain"][0].body);

  std::map<std::string, Json::Value> shown;  // by tag, as the browser shows them
  for (const Request& request : byPath["/wp/browser"]) {
    EXPECT_EQ("aes128gcm", request.headers.at("content-encoding"));
    EXPECT_EQ("application/octet-stream", request.headers.at("content-type"));
    EXPECT_EQ(0u, request.headers.count("x-wexo-delivery"));
    const Json::Value payload = Open(browser, request, OriginOf(receiver));
    shown[payload["tag"].asString()] = payload;
    shown[payload["tag"].asString()]["urgency"] = request.headers.at("urgency");
    shown[payload["tag"].asString()]["ttl"] = request.headers.at("ttl");
  }
  ASSERT_EQ(2u, shown.size());
  const Json::Value& done = shown["BackupDone"];
  EXPECT_EQ("BackupCenter", done["package"].asString());
  EXPECT_EQ("Backup finished", done["title"].asString());  // no German text: English
  EXPECT_EQ("Backup task weekly finished.", done["message"].asString());
  EXPECT_EQ("low", done["urgency"].asString());
  EXPECT_EQ("Information", done["level"].asString());
  EXPECT_EQ("3600", done["ttl"].asString());
  const Json::Value& failed = shown["BackupFailed"];
  EXPECT_EQ("Sicherung fehlgeschlagen", failed["title"].asString());
  EXPECT_EQ(0u, failed["message"].asString().rfind("Sicherungsaufgabe nightly auf ", 0))
      << failed["message"].asString();
  EXPECT_EQ("high", failed["urgency"].asString());
  EXPECT_EQ("Important", failed["level"].asString());
  EXPECT_EQ("86400", failed["ttl"].asString());
  for (const Json::Value& payload : {done, failed}) {
    Statement event(Database(), "SELECT sent_time FROM events WHERE id = ?1 AND tag = ?2");
    event.Bind(1, payload["id"].asInt64()).Bind(2, payload["tag"].asString());
    ASSERT_EQ(SQLITE_ROW, event.Step()) << pn_test::Text(payload);
    EXPECT_EQ(event.ColumnInt(0), payload["sent_time"].asInt64());
  }
  // The android subscription's own keys open its copy, and only they.
  const Json::Value onPhone = Open(android, byPath["/wp/android"][0], OriginOf(receiver));
  EXPECT_EQ("Backup task weekly finished.", onPhone["message"].asString());
  EXPECT_NE(byPath["/wp/android"][0].body.substr(0, 16), byPath["/wp/browser"][0].body.substr(0, 16));

  // The key pair the process made at its start: "system"'s, the private half for it alone.
  struct stat info {};
  ASSERT_EQ(0, stat(kVapidPrivateFile, &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ(pn_test::Uid("system"), info.st_uid);
  ASSERT_EQ(0, stat(kVapidPublicFile, &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  EXPECT_EQ(pn_test::Uid("system"), info.st_uid);
}

// A sender's own title and text reach a plain device URL, the relay and a browser as the
// very text they sent: markup and line ends are values, never structure.
TEST(NotifydWebPush, AnOwnMessageReachesEveryPushAsItsText) {
  Receiver receiver([](const std::string&) { return 201; });
  receiver.Listen();
  WriteSettings(R"({"relay_url": ")" + receiver.Url("/relay") + R"(",
                    "allow_hosts": ["127.0.0.1:)" + std::to_string(receiver.port()) + R"("]})");
  TurnMobileOn("alice", "qor");
  Pair("alice", "plain", receiver.Url("/up/plain"), "qor");
  Pair("alice", "relayed", "token-of-the-relay", "qor");
  const Subscriber browser = Subscribe();
  PairBrowser("alice", receiver.Url("/wp/browser"), browser);
  Notifyd notifyd;
  const std::string title = "<script>alert(1)</script>\r\nBcc: evil@example.org";
  const std::string text = "<img src=x onerror=alert(1)> & \"quoted\"\n{\"id\": 1}";
  Json::Value params = J(R"({"package": "qor", "tag": "CustomMessage"})");
  params["extra_info"]["title"] = title;
  params["extra_info"]["message"] = text;
  params["extra_info"]["level"] = "Important";
  ASSERT_TRUE(Module::Get().Call("alice", "Event", "fire", params).success);
  ASSERT_TRUE(Eventually([] { return AllEnded(3); }));
  EXPECT_EQ(3, States()["sent"]) << pn_test::Text(Json::Value(EndsByDevice().size()));

  std::map<std::string, Request> byPath;
  for (const Request& request : receiver.Requests()) byPath[request.path] = request;
  ASSERT_EQ(3u, byPath.size());
  EXPECT_EQ(text, byPath["/up/plain"].body);
  EXPECT_EQ("text/plain; charset=utf-8", byPath["/up/plain"].headers["content-type"]);
  const Json::Value relayed = J(byPath["/relay"].body);
  EXPECT_EQ(title, relayed["title"].asString());
  EXPECT_EQ(text, relayed["message"].asString());
  EXPECT_EQ("CustomMessage", relayed["tag"].asString());
  const Json::Value shown = Open(browser, byPath["/wp/browser"], OriginOf(receiver));
  EXPECT_EQ(title, shown["title"].asString());
  EXPECT_EQ(text, shown["message"].asString());
  EXPECT_EQ("high", byPath["/wp/browser"].headers["urgency"]);  // the level the sender chose
}

// What a push service answers decides: gone unpairs, a refusal fails for good (one request,
// logged with its reason), and nothing of it is retried.
TEST(NotifydWebPush, AnswersThatUnpairOrFailForGood) {
  const std::map<std::string, int> answers = {{"/404", 404}, {"/410", 410}, {"/413", 413},
                                              {"/400", 400}, {"/401", 401}, {"/403", 403}};
  Receiver receiver([&](const std::string& path) { return answers.at(path); });
  receiver.Listen();
  WriteSettings(AllowOnly({&receiver}));
  const Subscriber keys = Subscribe();
  for (const auto& [path, status] : answers) PairBrowser("alice", receiver.Url(path), keys);
  pn_test::Syslog syslog;
  {
    Notifyd notifyd;
    FireFailed("alice", "refused");
    ASSERT_TRUE(Eventually([&] { return AllEnded(static_cast<int>(answers.size())); }));
  }
  EXPECT_EQ((std::map<std::string, int>{{"failed", 4}, {"gone", 2}}), States());
  EXPECT_EQ(answers.size(), receiver.Requests().size());
  const std::map<std::string, std::string> ends = EndsByDevice();
  const std::map<std::string, std::string> expected = {
      {"/413", "failed: the receiver answered 413: the message is too large"},
      {"/400", "failed: the receiver answered 400"},
      {"/401", "failed: the receiver answered 401: the push service refused the VAPID token or key"},
      {"/403", "failed: the receiver answered 403: the push service refused the VAPID token or key"},
  };
  for (const auto& [path, end] : expected) EXPECT_EQ(end, ends.at(receiver.Url(path))) << path;
  // The gone subscriptions are unpaired; the refused ones stay.
  Statement left(Database(), "SELECT count(*) FROM devices WHERE type = 'browser'");
  ASSERT_EQ(SQLITE_ROW, left.Step());
  EXPECT_EQ(4, left.ColumnInt(0));
  int logged = 0;
  for (const std::string& message : pn_test::Messages(syslog.Take())) {
    if (message.find("(mobile, event ") != std::string::npos &&
        message.find(" failed: the receiver answered 4") != std::string::npos) {
      ++logged;
    }
  }
  EXPECT_EQ(4, logged);
}

// A 429 waits the Retry-After the push service gives, in seconds or as a date, not the
// (shorter) schedule, then goes again.
TEST(NotifydWebPush, TooManyRequestsWaitsItsRetryAfter) {
  char date[64] = {};
  const time_t at = std::time(nullptr) + 5;
  tm parts {};
  gmtime_r(&at, &parts);
  strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  struct Case {
    std::string header;
    double atLeastSeconds;
  };
  const std::vector<Case> cases = {{"Retry-After: 4", 3.0}, {std::string("Retry-After: ") + date, 2.0}};
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::vector<std::chrono::steady_clock::time_point>> arrivals(cases.size());
  std::vector<const pn_test::PushReceiver*> allowed;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto tries = std::make_shared<int>(0);
    receivers.push_back(std::make_unique<Receiver>(
        [tries](const std::string&) { return ++*tries == 1 ? 429 : 201; },
        "127.0.0." + std::to_string(i + 1)));
    receivers.back()->AnswerHeader(429, cases[i].header);
    receivers.back()->Listen([&arrivals, i](const Request&) {
      arrivals[i].push_back(std::chrono::steady_clock::now());
    });
    allowed.push_back(receivers.back().get());
  }
  WriteSettings(AllowOnly(allowed));
  const Subscriber keys = Subscribe();
  for (const auto& receiver : receivers) PairBrowser("alice", receiver->Url("/wp"), keys);
  Notifyd notifyd;
  FireFailed("alice", "throttled");
  ASSERT_TRUE(Eventually([] { return States()["sent"] == 2; }));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].header);
    ASSERT_EQ(2u, arrivals[i].size());
    const std::chrono::duration<double> waited = arrivals[i][1] - arrivals[i][0];
    EXPECT_GE(waited.count(), cases[i].atLeastSeconds);
  }
}

// An endpoint is the user's input: https to public addresses only, unless allowed.
TEST(NotifydWebPush, AnEndpointOffTheInternetOrWithoutTlsGetsNoRequest) {
  Receiver receiver;
  receiver.Listen();
  const std::string port = std::to_string(receiver.port());
  WriteSettings("{}");
  const Subscriber keys = Subscribe();
  const std::map<std::string, std::string> cases = {
      {"http://127.0.0.1:" + port + "/plain", "failed: a device URL must be https"},
      {"https://127.0.0.1:" + port + "/tls",
       "failed: a device URL may not reach 127.0.0.1: not a public address"},
      {"https://10.1.2.3/private", "failed: a device URL may not reach 10.1.2.3: not a public address"},
  };
  for (const auto& [endpoint, end] : cases) PairBrowser("alice", endpoint, keys);
  Notifyd notifyd;
  FireFailed("alice", "probe");
  ASSERT_TRUE(Eventually([&] { return AllEnded(static_cast<int>(cases.size())); }));
  EXPECT_EQ(cases, EndsByDevice());
  EXPECT_TRUE(receiver.Requests().empty());
}

// The package's install may make the key pair before the first start: the same pair is kept.
TEST(NotifydWebPush, MakeVapidKeysPrintsThePublicKeyOfTheOnePair) {
  const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
  const pn_test::RunResult first = pn_test::Run({program, "--make-vapid-keys"});
  ASSERT_EQ(0, first.status) << first.err;
  EXPECT_EQ(pn_test::ReadFile(kVapidPublicFile), first.out);
  EXPECT_EQ(88u, first.out.size());
  const std::string pem = pn_test::ReadFile(kVapidPrivateFile);
  struct stat info {};
  ASSERT_EQ(0, stat(kVapidPrivateFile, &info));
  EXPECT_EQ(pn_test::Uid("system"), info.st_uid);
  EXPECT_EQ(0600u, info.st_mode & 07777);
  const pn_test::RunResult second = pn_test::Run({program, "--make-vapid-keys"});
  ASSERT_EQ(0, second.status) << second.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(pem, pn_test::ReadFile(kVapidPrivateFile));
}

}  // namespace
}  // namespace notifyd_test
