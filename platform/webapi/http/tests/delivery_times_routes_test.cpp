// The routes of a user's delivery times (quiet hours, time zone, mail digest) through a real
// client on loopback against `wexo-webapi serve` inside the sandbox: what they answer and
// store, what they refuse, and that turning quiet hours off lets what was held go at once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "notification/notification.h"
#include "notification/store.h"
#include "pn_test.h"
#include "host_fixture.h"
#include "http_client.h"
#include "serve_process.h"
#include "webapi/http/channel.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Headers = std::map<std::string, std::string>;
using http_test::Password;
using http_test::Session;
using http_test::Answer;
using pn_test::J;
using wexo::notification::Database;
using wexo::notification::Statement;

// The cases read this file directly as well as through the routes, so a right answer with a wrong
// file behind it still fails.
constexpr char kFile[] = "/usr/wexo/etc/preference/alice/notification_quiet.settings";

// Both helpers take their headers from the case, so the same request can come from a page, from an
// app or from nobody.
class DeliveryTimesRoutesTest : public http_test::HostTest {
 protected:
  // Passing {} sends no credentials at all, which the refusal case uses to expect 106.
  Answer Get(const Headers& headers) {
    return Send(bhttp::verb::get, "/webapi/delivery_times", "", headers);
  }
  // The body is raw text rather than a Json::Value, so that a case can also send something that is
  // not JSON.
  Answer Set(const std::string& body, const Headers& headers) {
    return Send(bhttp::verb::post, "/webapi/delivery_times/set", body, headers);
  }

};

// The defaults, a change by the page (with its token) that only touches what it names, the
// file it lands in (the user's own, 0600), and the module's settings file untouched.
TEST_F(DeliveryTimesRoutesTest, AnswersAndStoresTheUsersOwnSettings) {
  // Gives the module's own settings file known content before any change, so that a write landing
  // there by mistake shows in the comparison at the end.
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/notification_event.settings",
                     R"({"qor": {"email_enable": true, "mobile_enable": false}})", "alice", 0600);
  const std::string moduleFile =
      pn_test::ReadFile("/usr/wexo/etc/preference/alice/notification_event.settings");
  const Session alice = Login("alice");
  // Nothing has been stored for alice by this case yet, so this answer shows the defaults.
  const Answer first = Get(alice.Page());
  ASSERT_TRUE(first.Success()) << pn_test::Text(first.json);
  // A reference into `first`, which lives until the case ends. `now` further down has to be a
  // copy, because the Answer it comes from is a temporary.
  const Json::Value& defaults = first.json["data"]["settings"];
  EXPECT_FALSE(defaults["quiet_hours"]["enable"].asBool());
  EXPECT_EQ("22:00", defaults["quiet_hours"]["start"].asString());
  EXPECT_EQ("07:00", defaults["quiet_hours"]["end"].asString());
  EXPECT_EQ(3u, defaults["quiet_hours"]["channels"].size());
  EXPECT_EQ("", defaults["time_zone"].asString());
  EXPECT_EQ("off", defaults["mail_digest"].asString());
  // The system's zone is answered beside the settings, not inside them, so an empty time_zone
  // stays visible as "none chosen".
  EXPECT_EQ("Etc/UTC", first.json["data"]["system_time_zone"].asString());

  // "end" is left out although its siblings are given: it must still read 07:00 afterwards, which
  // shows that quiet_hours is merged member by member and not replaced as a whole.
  const Answer set = Set(R"({"quiet_hours": {"enable": true, "start": "21:30",
                                             "channels": ["mail", "phone"]},
                             "time_zone": "Europe/Berlin"})",
                         alice.Page());
  ASSERT_TRUE(set.Success()) << pn_test::Text(set.json);
  // Names the digest alone, and with the app's headers; the quiet hours and the zone set just
  // before must survive it.
  const Answer digest = Set(R"({"mail_digest": "daily"})", alice.App());
  ASSERT_TRUE(digest.Success()) << pn_test::Text(digest.json);
  const Json::Value now = Get(alice.App()).json["data"]["settings"];
  EXPECT_TRUE(now["quiet_hours"]["enable"].asBool());
  EXPECT_EQ("21:30", now["quiet_hours"]["start"].asString());
  EXPECT_EQ("07:00", now["quiet_hours"]["end"].asString());
  // Compared as text, so the order of the channels counts as well as their names.
  EXPECT_EQ(pn_test::Text(J(R"(["mail", "phone"])")), pn_test::Text(now["quiet_hours"]["channels"]));
  EXPECT_EQ("Europe/Berlin", now["time_zone"].asString());
  EXPECT_EQ("daily", now["mail_digest"].asString());
  // The answer to a change carries the full settings, equal to what a later get returns, not just
  // the members that were sent.
  EXPECT_EQ(pn_test::Text(now), pn_test::Text(digest.json["data"]["settings"]));

  struct stat info {};
  ASSERT_EQ(0, ::stat(kFile, &info));
  EXPECT_EQ(pn_test::Uid("alice"), info.st_uid);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ("daily", J(pn_test::ReadFile(kFile))["mail_digest"].asString());
  EXPECT_EQ(moduleFile,
            pn_test::ReadFile("/usr/wexo/etc/preference/alice/notification_event.settings"));
  // Bob's are his own.
  EXPECT_FALSE(Get(Login("bob").App()).json["data"]["settings"]["quiet_hours"]["enable"].asBool());
}

// Each refusal leaves the file as it was.
TEST_F(DeliveryTimesRoutesTest, RefusalsChangeNothing) {
  const Session alice = Login("alice");
  // Stores a value that is neither the default nor the "off" which most refused bodies carry; if
  // one of those were stored after all, the file would differ from `stored`.
  const Answer hourly = Set(R"({"mail_digest": "hourly"})", alice.App());
  ASSERT_TRUE(hourly.Success()) << pn_test::Text(hourly.json);
  const std::string stored = pn_test::ReadFile(kFile);
  // Keeps the page's own headers and adds only a foreign Origin, so that the origin alone can be
  // the reason for the refusal.
  Headers foreign = alice.Page();
  foreign["Origin"] = "http://evil.example";
  // Status and code are separate because they vary separately: a missing or wrong credential gets
  // 200 with 106, a foreign origin 403 with the same 106, and a body that is not accepted 400 with
  // 114.
  const struct {
    const char* what;
    std::string body;
    Headers headers;
    int status;
    int code;
  } cases[] = {
      {"no session", R"({"mail_digest": "off"})", {}, 200, 106},
      {"cookie without token", R"({"mail_digest": "off"})", {{"Cookie", "id=" + alice.sid}}, 200,
       106},
      {"wrong token", R"({"mail_digest": "off"})",
       {{"Cookie", "id=" + alice.sid}, {"X-Wexo-Csrf", "x"}}, 200, 106},
      {"foreign origin", R"({"mail_digest": "off"})", foreign, 403, 106},
      {"not JSON", "mail_digest=off", alice.App(), 400, 114},
      {"another member", R"({"mail_digest": "off", "email_enable": true})", alice.App(), 400, 114},
      {"a digest that is none", R"({"mail_digest": "weekly"})", alice.App(), 400, 114},
      {"a time that is none", R"({"quiet_hours": {"start": "24:00"}})", alice.App(), 400, 114},
      {"an unknown channel", R"({"quiet_hours": {"channels": ["page"]}})", alice.App(), 400, 114},
      {"a zone outside zoneinfo", R"({"time_zone": "../../etc/passwd"})", alice.App(), 400, 114},
      {"a zone that does not exist", R"({"time_zone": "Mars/Olympus"})", alice.App(), 400, 114},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and comparing the file
  // after each row names the one that changed it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = Set(c.body, c.headers);
    EXPECT_EQ(c.status, answer.status) << pn_test::Text(answer.json);
    EXPECT_EQ(c.code, answer.Code());
    EXPECT_EQ(stored, pn_test::ReadFile(kFile));
  }
  EXPECT_EQ(405, Send(bhttp::verb::post, "/webapi/delivery_times", "{}", alice.App()).status);
  EXPECT_EQ(106, Get({}).Code());
  // A link in the file's place is never written through.
  {
    pn_test::AsRoot root;
    // The name has to be free first, since symlink() fails with EEXIST on an existing one. The
    // accepted change at the start of the case made the file.
    ASSERT_EQ(0, ::unlink(kFile));
    // The target does not exist, so a write that followed the link would create `elsewhere`, and
    // the last check would find it.
    ASSERT_EQ(0, ::symlink("/usr/wexo/etc/preference/alice/elsewhere", kFile));
  }
  // The same body is valid for a normal file, so the link is what makes this fail.
  EXPECT_FALSE(Set(R"({"mail_digest": "off"})", alice.App()).Success());
  EXPECT_FALSE(pn_test::Exists("/usr/wexo/etc/preference/alice/elsewhere"));
}

// A mail held by quiet hours waits for the window's end; turning them off lets it go now.
TEST_F(DeliveryTimesRoutesTest, TurningQuietHoursOffReleasesWhatTheyHeld) {
  // Mail is switched on with a recipient so that the notification sent below leaves a mail
  // delivery to look at.
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/notification_event.settings",
                     R"({"qor": {"email_enable": true, "email_recipient": "alice@example.org"}})",
                     "alice", 0600);
  const Session alice = Login("alice");
  // A window around this very minute, on UTC's clock.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Minutes since midnight UTC: 45296 seconds into the day give 754, which is 12:34.
  const int minute = static_cast<int>(now % 86400 / 60);
  char start[8], end[8];
  // Adding 1380 and wrapping at 1440 goes back one hour without a negative number: 754 becomes
  // 694, so 11:34. Just after midnight, 30 becomes 1410, so 23:30, and the window then spans
  // midnight.
  std::snprintf(start, sizeof(start), "%02d:%02d", (minute + 1380) % 1440 / 60, (minute + 1380) % 60);
  // Two hours ahead, wrapped the same way: 754 becomes 874, so 14:34, and 1350 (22:30) becomes 30,
  // so 00:30.
  std::snprintf(end, sizeof(end), "%02d:%02d", (minute + 120) % 1440 / 60, (minute + 120) % 60);
  // The zone is set in the same change because the window was worked out on UTC's clock; read in
  // another zone it might not contain the present minute.
  ASSERT_TRUE(Set(std::string(R"({"time_zone": "UTC", "quiet_hours": {"enable": true, "start": ")") +
                      start + R"(", "end": ")" + end + R"("}})",
                  alice.App())
                  .Success());
  ASSERT_GT(WEXOSendPersonalNotifiction("TestMail", "alice", "qor", nullptr), 0);
  const auto held = [] {
    // Queries afresh on each call, so every check sees the row as it is then. The second value is
    // the seconds left until the next attempt, zero or below once it is due; a NULL digest is read
    // as "".
    Statement row(Database(),
                  "SELECT digest, next_at - strftime('%s', 'now') FROM deliveries"
                  " WHERE channel = 'mail' AND state = 'pending'");
    EXPECT_EQ(SQLITE_ROW, row.Step());
    return std::make_pair(std::string(row.ColumnText(0) ? row.ColumnText(0) : ""),
                          row.ColumnInt(1));
  };
  EXPECT_EQ("quiet", held().first);
  // The window ends 120 minutes after the start of the present minute, so about 7141 to 7200
  // seconds remain. The bound of 3600 leaves ample room for a slow run.
  EXPECT_GT(held().second, 3600);
  // Another change that keeps them on keeps it held.
  ASSERT_TRUE(Set(R"({"mail_digest": "off"})", alice.App()).Success());
  EXPECT_GT(held().second, 3600);
  // Only "enable" is sent, so the window's times stay stored; the switch alone must bring the
  // attempt forward.
  ASSERT_TRUE(Set(R"({"quiet_hours": {"enable": false}})", alice.App()).Success());
  EXPECT_LE(held().second, 0);
}

}  // namespace
