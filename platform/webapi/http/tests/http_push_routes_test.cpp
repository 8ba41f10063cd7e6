// The Web Push routes: the key of the push service, and the subscriptions of browsers that the
// host stores as their users' devices.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "echo_host_fixture.h"
#include "notification/notification.h"
#include "pn_test.h"

namespace http_test {
namespace {

// ---- Web Push: the key and the subscriptions of browsers ----

std::string Base64Url(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The bytes pass through a bit buffer that gives out six bits at a time, highest first. At most
  // four bits wait when a byte arrives, so no more than twelve are in use; older bits run off the
  // top of the unsigned word and the mask with 63 hides them.
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  // The two or four bits left over are filled up with zeros on the right, and no "=" follows. So
  // 16 bytes, 128 bits, become 21 full characters and one more, 22; 65 bytes become 87.
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  return out;
}

// A point of the form browsers send: 0x04 and 64 bytes.
const std::string kPoint = Base64Url(std::string(1, '\x04') + std::string(64, '\x17'));
const std::string kAuth = Base64Url(std::string(16, '\x2a'));

// Builds the JSON a browser gives for a subscription, with the device's name added. The default
// keys are well formed, so a test that passes one bad value knows which field was refused.
Json::Value Subscription(const std::string& endpoint, const std::string& name,
                         const std::string& p256dh = kPoint, const std::string& auth = kAuth) {
  Json::Value subscription(Json::objectValue);
  subscription["endpoint"] = endpoint;
  // The null is sent along but is not expected in the stored device, whose text is compared whole
  // below.
  subscription["expirationTime"] = Json::nullValue;
  subscription["keys"]["p256dh"] = p256dh;
  subscription["keys"]["auth"] = auth;
  subscription["name"] = name;
  return subscription;
}

// The user's devices as the service stores them: identity -> {type, package, info}.
std::map<std::string, Json::Value> StoredDevices(const std::string& user) {
  std::map<std::string, Json::Value> stored;
  NDevice* head = nullptr;
  if (WEXONdeviceList(user.c_str(), nullptr, &head) < 0) {
    // ASSERT macros need a function returning void, so the failure is recorded by hand. The empty
    // map returned here would satisfy a check that nothing is stored, but the test still fails.
    ADD_FAILURE() << "the device store cannot be read";
    return stored;
  }
  // A second pointer walks the list, since the head is needed afterwards to free it. Null fields
  // become empty strings because a string cannot be built from a null pointer.
  for (const NDevice* device = head; device != nullptr; device = device->next) {
    Json::Value row(Json::objectValue);
    row["type"] = device->type != nullptr ? device->type : "";
    row["package"] = device->package != nullptr ? device->package : "";
    wexo::http::ParseJsonText(device->info != nullptr ? device->info : "", &row["info"]);
    stored[device->identity != nullptr ? device->identity : ""] = row;
  }
  // The rows hold their own copies of the text by now, so the list can go before they are
  // returned.
  WEXONDeviceListFree(&head);
  return stored;
}

constexpr char kDeviceApi[] = "WEXO.Core.PersonalNotification.Device";
constexpr char kKeyFile[] = "/usr/wexo/var/notification/vapid_public.txt";

// The order counts: the first request expects 503 and so needs the key file to be absent. Writing
// it then changes the next answer with no restart in between.
TEST_F(HttpTest, ThePushKeyIsTheKeyFilesLineAndItsAbsenceIs503) {
  const Credentials alice = Login("alice");
  const auto key = [&](const std::map<std::string, std::string>& auth) {
    return Send(bhttp::verb::get, "/webapi/push/key", "", "", auth);
  };
  Answer answer = key(Page(alice));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.Code(), 503) << answer.body;

  pn_test::WriteFile(kKeyFile, kPoint + "\n", "system", 0644);
  answer = key(Page(alice));
  EXPECT_EQ(answer.status, 200);
  // The whole text is compared, so the file's newline must be gone from the key and no further
  // member may appear.
  EXPECT_EQ(pn_test::Text(answer.json), R"({"data":{"public_key":")" + kPoint + R"("},"success":true})");
  EXPECT_EQ(key(App(alice)).json["data"]["public_key"], kPoint);
  for (const auto& [what, auth] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {"nothing", {}}, {"cookie alone", {{"Cookie", "id=" + alice.sid}}}}) {
    // The key needs a full login: the right session id in a cookie alone is refused just as no
    // credentials are.
    EXPECT_EQ(key(auth).Code(), 106) << what;
  }

  // A file that holds no key is as good as none.
  for (const std::string& text : {std::string(), kPoint.substr(1) + "\n", kAuth + "\n",
                                  kPoint + "\n" + kPoint + "\n"}) {
    // Each text replaces the file before it, so no good key stays behind. They are an empty file,
    // a point short of its first character (86 characters, only 64 whole bytes), a value of 16
    // bytes, and two good lines where one is expected.
    pn_test::WriteFile(kKeyFile, text, "system", 0644);
    EXPECT_EQ(key(Page(alice)).status, 503) << text;
  }
}

TEST_F(HttpTest, ABrowsersSubscriptionIsItsUsersDeviceListedByTheHostAndUnpairedByTheModule) {
  const Credentials alice = Login("alice");
  // The port and the query are there to show that the endpoint is kept to the letter in both the
  // identity and the registration id.
  const std::string endpoint = "https://push.example:8443/send/a1b2?x=1";
  // The limits are characters, not bytes: 100 two-byte ones pass.
  std::string longName;
  for (int i = 0; i < 100; ++i) longName += "\xc3\xa9";
  const Answer first = PostJson("/webapi/push/subscribe", Subscription(endpoint, longName), Page(alice));
  ASSERT_TRUE(first.Success()) << first.body;
  EXPECT_GT(first.json["data"]["id"].asInt(), 0);

  // The same endpoint again replaces the device; the keys may come padded.
  const std::string paddedAuth = kAuth + "==";
  // With padding the keys are 88 and 24 characters long; the stored text checked below has them
  // without it, at 87 and 22.
  const Answer again = PostJson("/webapi/push/subscribe",
                                Subscription(endpoint, "Chromium on Linux", kPoint + "=", paddedAuth),
                                App(alice));
  ASSERT_TRUE(again.Success()) << again.body;
  // Replacing keeps the id, so a client that remembers the first answer still names the right
  // device.
  EXPECT_EQ(again.json["data"]["id"], first.json["data"]["id"]);
  // Another user's device shows that the store is kept by user: it must not appear among alice's,
  // and must outlast her unpairing.
  ASSERT_TRUE(PostJson("/webapi/push/subscribe",
                       Subscription("https://push.example/send/other", "Firefox on Windows"),
                       App(Login("bob"))).Success());

  const std::map<std::string, Json::Value> stored = StoredDevices("alice");
  ASSERT_EQ(stored.size(), 1u);
  // The identity is itself JSON text, used as a map key, so it has to match character by
  // character, spacing included.
  const std::string identity = R"({"endpoint":")" + endpoint + R"("})";
  ASSERT_EQ(stored.count(identity), 1u) << stored.begin()->first;
  const Json::Value& device = stored.at(identity);
  EXPECT_EQ(device["type"], "browser");
  EXPECT_EQ(device["package"], "browser");
  // Members come out sorted by name, which fixes this order. The name is that of the second
  // subscription, proof that the first was overwritten.
  EXPECT_EQ(pn_test::Text(device["info"]),
            R"({"gcm":{"auth":")" + kAuth + R"(","p256dh":")" + kPoint +
                R"("},"name":"Chromium on Linux","registration_id":")" + endpoint + R"("})");

  // The module's Device list knows the phones' kinds only; the host lists the browsers in the
  // same form, and Device unpair takes either.
  const Answer phones = Call(Page(alice), kDeviceApi, "list");
  ASSERT_TRUE(phones.Success()) << phones.body;
  EXPECT_EQ(phones.json["data"]["count"].asInt(), 0) << phones.body;
  const auto browsers = [this](const std::map<std::string, std::string>& auth) {
    return Send(bhttp::verb::get, "/webapi/push/devices", "", "", auth);
  };
  const Answer listed = browsers(Page(alice));
  ASSERT_TRUE(listed.Success()) << listed.body;
  ASSERT_EQ(listed.json["data"]["count"].asInt(), 1) << listed.body;
  const Json::Value& row = listed.json["data"]["list"][0];
  EXPECT_EQ(row["device_name"], "Chromium on Linux");
  EXPECT_EQ(row["package"], "browser");
  EXPECT_EQ(row["identity"], identity);
  EXPECT_EQ(row["id"], first.json["data"]["id"]);
  EXPECT_EQ(browsers({}).Code(), 106);

  // Identity and package are copied from the listed row, not built anew, so this also proves that
  // a row of the host's list is enough to unpair its device.
  Json::Value entry(Json::objectValue);
  entry["identity"] = row["identity"];
  entry["package"] = row["package"];
  Json::Value unpair(Json::objectValue);
  unpair["list"].append(entry);
  EXPECT_TRUE(Call(Page(alice), kDeviceApi, "unpair", unpair).Success());
  EXPECT_EQ(browsers(App(alice)).json["data"]["count"].asInt(), 0);
  EXPECT_EQ(StoredDevices("bob").size(), 1u);
}

TEST_F(HttpTest, ASubscriptionThatCannotBeUsedIsRefusedAndStoresNothing) {
  const Credentials alice = Login("alice");
  const std::string ok = "https://push.example/send/abc";
  // The neighbours of the right length of 65 bytes: 1 + 63 and 1 + 65. The third point has the
  // right length, and only its first byte is wrong.
  const std::string point64 = Base64Url(std::string(1, '\x04') + std::string(63, '\x17'));
  const std::string point66 = Base64Url(std::string(1, '\x04') + std::string(65, '\x17'));
  const std::string compressed = Base64Url(std::string(1, '\x02') + std::string(64, '\x17'));
  // The bodies are kept as text so that broken JSON fits in the same table. The long endpoint is
  // just over the limit: 29 characters, a slash and 2019 more make 2049.
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"http endpoint", CompactJson(Subscription("http://push.example/send/abc", "x"))},
      {"no scheme", CompactJson(Subscription("push.example/send/abc", "x"))},
      {"no host", CompactJson(Subscription("https:///send/abc", "x"))},
      {"endpoint over 2 KB", CompactJson(Subscription(ok + "/" + std::string(2048 - ok.size(), 'a'), "x"))},
      {"space in the endpoint", CompactJson(Subscription(ok + " x", "x"))},
      {"quote in the endpoint", CompactJson(Subscription(ok + "\"x", "x"))},
      {"p256dh of 64 bytes", CompactJson(Subscription(ok, "x", point64))},
      {"p256dh of 66 bytes", CompactJson(Subscription(ok, "x", point66))},
      {"p256dh not uncompressed", CompactJson(Subscription(ok, "x", compressed))},
      {"p256dh in plain base64", CompactJson(Subscription(ok, "x", "+" + kPoint.substr(1)))},
      {"auth of 15 bytes", CompactJson(Subscription(ok, "x", kPoint, Base64Url(std::string(15, 'a'))))},
      {"auth of 17 bytes", CompactJson(Subscription(ok, "x", kPoint, Base64Url(std::string(17, 'a'))))},
      {"name of 101 characters", CompactJson(Subscription(ok, std::string(101, 'n')))},
      {"empty name", CompactJson(Subscription(ok, ""))},
      {"control character in the name", CompactJson(Subscription(ok, "a\nb"))},
      {"no keys", R"({"endpoint":")" + ok + R"(","name":"x"})"},
      {"keys of the wrong type", R"({"endpoint":")" + ok + R"(","keys":["a"],"name":"x"})"},
      {"no JSON", "{broken"},
  };
  // Alice's session is valid throughout, so each refusal is owed to the body: status 400, with
  // code 114 in the answer.
  for (const Case& c : cases) {
    const Answer answer = Send(bhttp::verb::post, "/webapi/push/subscribe", c.body,
                               "application/json", Page(alice));
    EXPECT_EQ(answer.status, 400) << c.what << ": " << answer.body;
    EXPECT_EQ(answer.Code(), 114) << c.what;
  }
  // This body is well formed, so what follows fails for its media type, its caller, its origin or
  // its method alone.
  const std::string good = CompactJson(Subscription(ok, "x"));
  EXPECT_EQ(Send(bhttp::verb::post, "/webapi/push/subscribe", good, "text/plain", Page(alice)).Code(),
            114);

  // Without a valid session the answer is 106, good body or bad; another site's page is
  // refused.
  const std::map<std::string, std::string> callers[] = {
      {}, {{"Cookie", "id=" + alice.sid}}, {{"Cookie", "id=" + alice.sid}, {"X-Wexo-Csrf", alice.sid}}};
  for (const auto& auth : callers) {
    // The broken body must give 106 too, not 114: the session is checked before the body is
    // judged. The last caller sends the session id as the CSRF header, which does not make up for
    // the missing token.
    for (const std::string& body : {good, std::string("{broken")}) {
      EXPECT_EQ(Send(bhttp::verb::post, "/webapi/push/subscribe", body, "application/json", auth)
                    .Code(), 106) << body;
    }
  }
  // The credentials are good and only the origin is foreign, so the 403 comes from the origin
  // check.
  std::map<std::string, std::string> foreign = Page(alice);
  foreign["Origin"] = "http://evil.example";
  EXPECT_EQ(Send(bhttp::verb::post, "/webapi/push/subscribe", good, "application/json", foreign).status,
            403);
  EXPECT_EQ(Send(bhttp::verb::get, "/webapi/push/subscribe", "", "", Page(alice)).status, 405);
  // Checked last, after every refused request, so a single one that had stored a device in spite
  // of its error would show here.
  EXPECT_TRUE(StoredDevices("alice").empty());
}

}  // namespace
}  // namespace http_test
