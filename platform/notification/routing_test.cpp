// Routing decided when a notification is sent: the filter of the package and the recipient's
// switches, as a fire through the module leaves them in the outbox.
#include "notification/routing.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "notification/store.h"
#include "tests/support/pn_test.h"
#include "wlibc/wlibc.h"

namespace {

using pn_test::J;
using pn_test::Module;
using wexo::notification::Database;
using wexo::notification::Statement;

// The tests point their two packages at different filter files: a fire for "BackupCenter" is
// decided by this one, a fire for "qor" by the system's below. Each test writes the file it
// depends on before it fires, because routing is decided at the moment of sending.
constexpr char kBackupFilter[] = "/var/packages/BackupCenter/etc/notification_filter.settings";
constexpr char kSystemFilter[] = "/usr/wexo/etc/notification/notification_filter.settings";

// Goes through the module's own Settings set, so the file under test has the form a client's
// request leaves. A null recipient omits the member instead of sending empty text. A failed ASSERT
// returns from this helper alone; the calling test runs on with whatever settings were there
// before.
void SetSettings(const char* user, const std::string& package, bool email, bool mobile,
                 const char* recipient) {
  Json::Value params(Json::objectValue);
  params["package"] = package;
  params["email_enable"] = email;
  params["mobile_enable"] = mobile;
  if (recipient != nullptr) params["email_recipient"] = recipient;
  params["email_provider"] = "work";
  ASSERT_TRUE(Module::Get().Call(user, "Settings", "set", params).success);
}

// The uuid is what sets one test device apart from another, so a caller that wants two deliveries
// pairs twice with different uuids.
void Pair(const char* user, const std::string& package, const std::string& uuid) {
  Json::Value params = J(R"({"registration_id": "reg", "gcm": "gcm", "app_version": 2.1,
                             "android_version": 4.4, "name": "Pixel"})");
  params["uuid"] = uuid;
  params["package"] = package;
  ASSERT_TRUE(Module::Get().Call(user, "android", "pair", params).success);
}

void Fire(const char* user, const std::string& package, const std::string& tag) {
  Json::Value params(Json::objectValue);
  params["package"] = package;
  params["tag"] = tag;
  ASSERT_TRUE(Module::Get().Call(user, "Event", "fire", params).success);
}

struct Outbox {
  std::string targets;      // of the newest event
  std::string mailTo;       // recipient of its mail delivery, "" when none
  std::string provider;
  int mobile = 0;           // its mobile deliveries
};

// Takes the event with the highest id and tallies its deliveries, so it has to be called right
// after the Fire it is meant to check; another fire in between would hide that event.
Outbox Newest() {
  Outbox outbox;
  Statement event(Database(), "SELECT id, targets, user FROM events ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(SQLITE_ROW, event.Step());
  const int64_t id = event.ColumnInt(0);
  const std::string user = event.ColumnText(2) ? event.ColumnText(2) : "";
  // A NULL column must stay distinguishable from empty text, since "" is a valid result here: it
  // is what a filter that lists nothing leaves.
  outbox.targets = event.ColumnText(1) ? event.ColumnText(1) : "(null)";
  // The owner comparison is done in SQL, so column 5 is 1 when the delivery's user equals the
  // event's user bound as ?2.
  Statement deliveries(Database(),
                       "SELECT channel, recipient, provider, device_id, state, user = ?2"
                       " FROM deliveries WHERE event_id = ?1");
  deliveries.Bind(1, id).Bind(2, user);
  while (deliveries.Step() == SQLITE_ROW) {
    EXPECT_STREQ("pending", deliveries.ColumnText(4));
    EXPECT_EQ(1, deliveries.ColumnInt(5)) << "the delivery carries its event's user";
    if (std::string(deliveries.ColumnText(0)) == "mail") {
      // A second mail row is noticed because the first one has already filled mailTo, which works
      // as long as the recipient is not empty.
      EXPECT_TRUE(outbox.mailTo.empty()) << "one mail per event";
      outbox.mailTo = deliveries.ColumnText(1);
      outbox.provider = deliveries.ColumnText(2);
    } else {
      // Whatever is not mail is counted as mobile, and such a row must name a device. The tests
      // here subscribe no browser, so no desktop rows are expected in the count.
      EXPECT_GT(deliveries.ColumnInt(3), 0);
      ++outbox.mobile;
    }
  }
  return outbox;
}

// Runs the same steps for each row: clear devices, store switches, pair, write the filter, fire,
// compare. With "e-mail off", the filter's three targets lose mail, leaving "mobile,desktop", no
// recipient and two pushes. With "blank after a comma", ",mail, mobile," contains ",mail," but not
// ",mobile,", so mail alone remains. Desktop has no switch in these settings and follows the
// filter.
TEST(Routing, EachSwitchOfTheUserOrTheFilterStopsItsChannel) {
  struct Case {
    const char* name;
    bool email, mobile;
    const char* recipient;
    int devices;
    // Null and "" are different cases: null writes a filter with another tag, so the template's
    // targets decide, while "" names the tag with an empty list and silences all channels.
    const char* filterLine;  // nullptr: the filter names no such tag
    const char* tag;
    const char* targets;
    bool mail;
    int pushes;
  } cases[] = {
      {"everything on", true, true, "a@example.net", 2, "mail,mobile,desktop", "BackupDone",
       "mail,mobile,desktop", true, 2},
      {"e-mail off", false, true, "a@example.net", 2, "mail,mobile,desktop", "BackupDone",
       "mobile,desktop", false, 2},
      {"no recipient", true, true, nullptr, 2, "mail,mobile,desktop", "BackupDone",
       "mobile,desktop", false, 2},
      {"mobile off", true, false, "a@example.net", 2, "mail,mobile,desktop", "BackupDone",
       "mail,desktop", true, 0},
      {"no device", true, true, "a@example.net", 0, "mail,mobile,desktop", "BackupDone",
       "mail,desktop", true, 0},
      {"filter without mail", true, true, "a@example.net", 2, "mobile,desktop", "BackupDone",
       "mobile,desktop", false, 2},
      {"filter without mobile", true, true, "a@example.net", 2, "mail,desktop", "BackupDone",
       "mail,desktop", true, 0},
      {"filter without desktop", true, true, "a@example.net", 1, "mail,mobile", "BackupDone",
       "mail,mobile", true, 1},
      {"filter of nothing", true, true, "a@example.net", 1, "", "BackupDone", "", false, 0},
      {"blank after a comma", true, true, "a@example.net", 1, "mail, mobile", "BackupDone",
       "mail", true, 0},
      {"tag no filter names: template's targets", true, true, "a@example.net", 1, nullptr,
       "BackupFailed", "mail,desktop", true, 0},
      {"tag no filter names, no targets: all", true, true, "a@example.net", 1, nullptr,
       "BackupDone", "mail,mobile,desktop", true, 1},
  };
  // Devices of another package and another user's switches never count.
  Pair("alice", "MediaShelf", "elsewhere");
  SetSettings("bob", "BackupCenter", true, true, "bob@example.net");
  Pair("bob", "BackupCenter", "bobs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one database, so devices paired for an earlier row would inflate this row's
    // pushes. Her MediaShelf device is kept on purpose: "no device" must still give 0 with it
    // present. A DELETE that matches nothing also ends in SQLITE_DONE, as in the first row.
    ASSERT_EQ(SQLITE_DONE,
              Statement(Database(), "DELETE FROM devices WHERE user = 'alice' AND package = "
                                    "'BackupCenter'").Step());
    // The "no recipient" row follows rows that stored one, so it also depends on set dropping the
    // old address when the new request omits it.
    SetSettings("alice", "BackupCenter", c.email, c.mobile, c.recipient);
    for (int i = 0; i < c.devices; ++i) Pair("alice", "BackupCenter", "phone" + std::to_string(i));
    pn_test::WriteFile(kBackupFilter, c.filterLine != nullptr
                                          ? std::string(c.tag) + "=\"" + c.filterLine + "\"\n"
                                          : std::string("Other=\"mail\"\n"));
    Fire("alice", "BackupCenter", c.tag);
    const Outbox outbox = Newest();
    EXPECT_EQ(c.targets, outbox.targets);
    EXPECT_EQ(c.mail ? "a@example.net" : "", outbox.mailTo);
    // Without a mail delivery Newest leaves the provider empty, so there is nothing to compare.
    if (c.mail) {
      EXPECT_EQ("work", outbox.provider);
    }
    EXPECT_EQ(c.pushes, outbox.mobile);
  }
}

TEST(Routing, TheSystemUsesItsOwnFilterEvenWhenOnlyRootReadsItAndALaterLineWins) {
  SetSettings("alice", "qor", true, true, "a@example.net");
  Pair("alice", "qor", "phone");
  // Only root may read it: the send takes root for the read.
  pn_test::WriteFile(kSystemFilter, "TestMail=\"mail,mobile\"\nTestMail=\"mobile\"\n", "root",
                     0600);
  // A decoy: if the package filter were used for "qor", mail and desktop would show up in the
  // targets.
  pn_test::WriteFile(kBackupFilter, "TestMail=\"mail,mobile,desktop\"\n");
  Fire("alice", "qor", "TestMail");
  const Outbox outbox = Newest();
  EXPECT_EQ("mobile", outbox.targets);
  EXPECT_EQ("", outbox.mailTo);
  EXPECT_EQ(1, outbox.mobile);
}

// The user's file is read as the user: a link to a file that only root may read gives nothing.
TEST(Routing, TheRecipientsFileIsReadWithTheRecipientsRights) {
  // The linked content is valid and turns both switches on, so if it were read, the event would
  // gain a mail to this address. An unchanged result therefore shows that the read was denied, not
  // that the file was unusable.
  pn_test::WriteFile("/usr/wexo/etc/secret.settings",
                     R"({"BackupCenter": {"email_enable": true, "mobile_enable": true,
                         "email_recipient": "thief@example.net"}})",
                     "root", 0600);
  {
    // Root is confined to this block so that the fire below starts with the test's ordinary
    // rights. symlink fails when the name already exists, which is why no settings are stored for
    // alice beforehand.
    pn_test::AsRoot root;
    ASSERT_EQ(0, symlink("/usr/wexo/etc/secret.settings",
                         "/usr/wexo/etc/preference/alice/notification_event.settings"));
  }
  pn_test::WriteFile(kBackupFilter, "BackupDone=\"mail,desktop\"\n");
  Fire("alice", "BackupCenter", "BackupDone");
  // The filter offers mail and desktop; with her settings counted as absent the e-mail switch is
  // off, and desktop is left.
  EXPECT_EQ("desktop", Newest().targets);
}

// Settings get answers what the routing reads, and Settings set writes nothing it would skip:
// a file larger than the readers take, or one that set would have let grow past that.
TEST(Routing, SettingsGetAndRoutingReadTheSameFileAndSetKeepsItReadable) {
  const std::string file = "/usr/wexo/etc/preference/alice/notification_event.settings";
  SetSettings("alice", "qor", true, false, "alice@example.com");
  Json::Value params = J(R"({"package": "BackupCenter", "email_enable": true,
                             "mobile_enable": false})");
  // Half the limit fits once but not twice: the first set succeeds, and the same provider under a
  // second package would push the file past the limit.
  params["email_provider"] = std::string(WLIBC_SMALL_FILE_MAX / 2, 'p');
  ASSERT_TRUE(Module::Get().Call("alice", "Settings", "set", params).success);
  const std::string before = pn_test::ReadFile(file);
  params["package"] = "MediaShelf";
  const pn_test::Reply refused = Module::Get().Call("alice", "Settings", "set", params);
  EXPECT_EQ(117, refused.code);
  // The refused set must leave the file byte for byte as it was, so the small "qor" entry still
  // routes the next mail.
  EXPECT_EQ(before, pn_test::ReadFile(file));
  Fire("alice", "qor", "TestMail");
  EXPECT_EQ("alice@example.com", Newest().mailTo);

  // A file past the limit (by hand, or by an earlier version) is skipped by both readers.
  std::string large = R"({"qor": {"email_enable": true, "email_recipient": "alice@example.com"},
                          "pad": ")" +
                      std::string(WLIBC_SMALL_FILE_MAX, ' ') + "\"}";
  // The padding alone reaches the limit, while the JSON is valid, switches mail on and belongs to
  // alice with her own rights. Size is thus the one reason left for skipping it.
  pn_test::WriteFile(file, large, "alice", 0600);
  const pn_test::Reply get =
      Module::Get().Call("alice", "Settings", "get", J(R"({"package": "qor"})"));
  EXPECT_FALSE(get.data["email_enable"].asBool()) << pn_test::Text(get.data);
  Fire("alice", "qor", "TestMail");
  EXPECT_EQ("", Newest().mailTo);
}

TEST(Routing, SettingsAreReadAsSettingsGetReadsThem) {
  using wexo::notification::ParseRecipientSettings;
  struct Case {
    const char* bytes;
    bool email, mobile;
    const char* recipient;
  } cases[] = {
      {R"({"p": {"email_enable": true, "mobile_enable": true, "email_recipient": "x@y"}})", true,
       true, "x@y"},
      {R"({"p": {"mobile_enable": true}})", false, false, ""},  // no email_enable: both off
      {R"({"p": {"email_enable": "true", "mobile_enable": 1}})", true, true, ""},
      {R"({"p": {"email_enable": "yes", "mobile_enable": 0, "email_recipient": 5}})", false,
       false, ""},
      {R"({"p": [true]})", false, false, ""},
      {R"({"q": {"email_enable": true}})", false, false, ""},
      {"not json", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The parser takes bytes, so no file or module call is involved. Asking for "p" makes the "q"
    // row a missing member, and the row with an array a member of the wrong type; both must give
    // the defaults, as must broken and empty input.
    const auto settings = ParseRecipientSettings(c.bytes, "p");
    EXPECT_EQ(c.email, settings.email);
    EXPECT_EQ(c.mobile, settings.mobile);
    EXPECT_EQ(c.recipient, settings.recipient);
  }
  EXPECT_EQ("ger", wexo::notification::PersonalLangOf(R"({"Personal": {"lang": "ger"}})"));
  // Each of these must fall back to "": the stored default, a name that would climb out of its
  // directory, a missing member, and a document that is not an object.
  for (const char* none : {R"({"Personal": {"lang": "def"}})", R"({"Personal": {"lang": "../x"}})",
                           R"({"Personal": {}})", "[]"}) {
    EXPECT_EQ("", wexo::notification::PersonalLangOf(none)) << none;
  }
}

}  // namespace
