// The Event methods through the module's table: fire, and pull of every platform.
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/store.h"
#include "tests/support/pn_test.h"
#include "webapi/utf8.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using pn_test::J;
using pn_test::Module;
using pn_test::Reply;
using pn_test::Text;

constexpr char kBackupTexts[] = "/var/packages/BackupCenter/target/ui/texts/";

std::string HostName() {
  char host[256] = {};
  // The length is one less than the zeroed buffer, so the name stays terminated even if it had to
  // be cut.
  gethostname(host, sizeof(host) - 1);
  return host;
}

// The service's database belongs to "system": the test reaches it with those credentials,
// as the module does, so that no file of it becomes root's.
class AsSystem {
 public:
  AsSystem() { ResetCredentialsByName("system", true); }
  // Goes back to root and not to the identity held before, so one AsSystem must not be created
  // inside the life of another.
  ~AsSystem() { ResetCredentialsByName("root", true); }
};

struct Logged {
  std::string tag, user, package, extra, message;
  // Tells a null extra_data from an empty one, since extra is "" in both cases.
  bool hasExtra = false;
};

// Reads the log through the service's library and not through pull, so message is the text stored
// with the event and not a fresh rendering. The newest event comes first.
std::vector<Logged> Log(const std::string& user, const std::string& package) {
  AsSystem system;
  WEXO_NEVENT* head = nullptr;
  std::vector<Logged> events;
  EXPECT_GE(WEXONeventLogList(user.c_str(), package.c_str(), &head), 0);
  for (WEXO_NEVENT* e = head; e != nullptr; e = e->next) {
    // The texts are copied because the records are freed below. Tag, user and package must not be
    // null here, as a std::string cannot be built from a null pointer.
    events.push_back({e->tag, e->user, e->package, e->extra_data ? e->extra_data : "",
                      e->message ? e->message : "", e->extra_data != nullptr});
  }
  WEXONEventListFree(&head);
  return events;
}

// A row as another writer of the log could have left it.
void InsertRaw(const std::string& user, const std::string& package, const std::string& tag,
               const char* extra, const char* message) {
  AsSystem system;
  using wexo::notification::Statement;
  // Writes the row directly, so that a test can store extra data that does not parse, or an event
  // without a message.
  Statement insert(wexo::notification::Database(),
                   "INSERT INTO events (sent_time, tag, user, package, extra_data, message) "
                   "VALUES (strftime('%s','now'), ?1, ?2, ?3, ?4, ?5)");
  insert.Bind(1, tag).Bind(2, user).Bind(3, package).Bind(4, extra).Bind(5, message);
  // A failed ASSERT leaves only this helper, and the calling test then runs on.
  ASSERT_EQ(SQLITE_DONE, insert.Step());
}

Reply Fire(const std::string& login, const std::string& params) {
  return Module::Get().Call(login, "Event", "fire", J(params));
}

// The api argument picks the platform whose pull is called. The tests use android unless they
// compare platforms.
Reply Pull(const std::string& login, const std::string& package,
           const std::string& api = "android") {
  Json::Value params(Json::objectValue);
  params["package"] = package;
  return Module::Get().Call(login, api, "pull", params);
}

// Keeps the order of the answer, so the tests can compare the list as a whole.
std::vector<std::string> Messages(const Reply& reply) {
  std::vector<std::string> messages;
  for (const Json::Value& item : reply.data["list"]) messages.push_back(item["message"].asString());
  return messages;
}

void SetLanguage(const std::string& user, const std::string& lang) {
  // Replaces the user's whole settings file with one that holds nothing but the language.
  pn_test::WriteFile("/usr/wexo/etc/preference/" + user + "/usersettings",
                     R"({"Personal": {"lang": ")" + lang + R"("}})", user, 0600);
}

// ---- fire ----

TEST(EventFire, PackageOnlyFiresTheTestMessageToTheLoginUser) {
  // The second request carries extra_info but no tag, and must have the same effect as the first.
  for (const char* params : {R"({"package": "BackupCenter"})",
                             R"({"package": "BackupCenter", "extra_info": {"TASK": "x"}})"}) {
    SCOPED_TRACE(params);
    const Reply reply = Fire("alice", params);
    ASSERT_TRUE(reply.success) << reply.code;
    EXPECT_TRUE(reply.data.isNull());
  }
  const std::vector<Logged> events = Log("alice", "BackupCenter");
  ASSERT_EQ(2u, events.size());
  for (const Logged& e : events) {
    EXPECT_EQ("TestMail", e.tag);
    EXPECT_EQ("alice", e.user);
    EXPECT_FALSE(e.hasExtra);  // extra_info counts only with a tag
  }
}

// Covers both how values become text and which kinds of extra_info are used. In the stored object
// the names are sorted with capitals first, 3 has become "3", and the nested object is JSON text
// inside a string.
TEST(EventFire, ExtraInfoObjectBecomesTheValues) {
  struct Case {
    const char* extraInfo;
    bool hasExtra;
    const char* extra;
  } cases[] = {
      {R"({"TASK": "nightly", "COUNT": 3, "ok": true, "nested": {"a": [1]}, "none": null})", true,
       R"({"COUNT":"3","TASK":"nightly","nested":"{\"a\":[1]}","none":"","ok":"true"})"},
      {"{}", true, "{}"},  // an empty table, not an absent one
      {R"("TASK=nightly")", false, ""},
      {"[1, 2]", false, ""},
      {"42", false, ""},
      {"null", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extraInfo);
    pn_test::Syslog syslog;
    const Reply reply = Fire("bob", std::string(R"({"package": "BackupCenter", "tag": "BackupDone",)"
                                                R"( "extra_info": )") +
                                        c.extraInfo + "}");
    ASSERT_TRUE(reply.success) << reply.code;
    // An extra_info that is no object is not treated as a refused parameter: nothing is logged and
    // the event goes out without values.
    EXPECT_TRUE(syslog.Take().empty());
    const std::vector<Logged> events = Log("bob", "BackupCenter");
    ASSERT_FALSE(events.empty());
    // bob's log grows with each case, and the newest event, at index 0, is the one just fired.
    EXPECT_EQ("BackupDone", events[0].tag);
    EXPECT_EQ(c.hasExtra, events[0].hasExtra);
    EXPECT_EQ(c.extra, events[0].extra);
  }
}

TEST(EventFire, RefusedParametersSendNothing) {
  // A parameter that is absent and one of the wrong type get the same answer, so only the log line
  // tells which parameter was meant.
  const char* cases[] = {
      R"({"tag": "BackupDone"})",
      R"({"package": ["BackupCenter"]})",
      R"({"package": {"id": "BackupCenter"}})",
      R"({"package": null})",
      R"({"package": "BackupCenter", "tag": ["BackupDone"]})",
      R"({"package": "BackupCenter", "user": {"name": "alice"}})",
  };
  // Runs parallel to cases: entry i is the name that the log line for cases[i] must contain.
  const char* missing[] = {"package", "package", "package", "package", "tag", "user"};
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i]);
    pn_test::Syslog syslog;
    const Reply reply = Fire("alice", cases[i]);
    EXPECT_FALSE(reply.success);
    EXPECT_EQ(114, reply.code);
    EXPECT_TRUE(reply.data.isNull());
    const std::vector<pn_test::LogLine> lines = syslog.Take();
    // Exactly one line, because fire returns at the first parameter it refuses.
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0].message,
                HasSubstr(std::string("Lost parameter [") + missing[i] + "], err="));
    // The line is attributed to the file of the method that asked for the parameter.
    EXPECT_EQ("Event.cpp", pn_test::PrefixFile(lines[0]));
  }
  // Checked once after the loop: none of the refused requests may have left an event behind.
  EXPECT_TRUE(Log("alice", "BackupCenter").empty());
}

TEST(EventFire, TextRuleTakesNumbersAsText) {
  // Both numbers are accepted as text, so the event is logged under package "7" with tag "12".
  // Nothing in the test sets up a package of that name.
  const Reply reply = Fire("alice", R"({"package": 7, "tag": 12})");
  ASSERT_TRUE(reply.success) << reply.code;
  const std::vector<Logged> events = Log("alice", "7");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("12", events[0].tag);
}

TEST(EventFire, AnotherRecipientTakesAnAdministrator) {
  pn_test::Syslog syslog;
  Reply reply = Fire("alice", R"({"package": "qor", "tag": "DiskFull", "user": "bob"})");
  EXPECT_EQ(105, reply.code);
  EXPECT_TRUE(reply.data.isNull());
  EXPECT_THAT(pn_test::Messages(syslog.Take()), Contains("alice may not notify bob."));
  // An empty login name differs from "bob", so the request meets the administrator check and gets
  // 105, not the 101 of a failed send.
  reply = Fire("", R"({"package": "qor", "user": "bob"})");
  EXPECT_EQ(105, reply.code);
  // Has to be checked before the administrator's request below, which does add an event to this
  // log.
  EXPECT_TRUE(Log("bob", "qor").empty());

  reply = Fire("admin", R"({"package": "qor", "tag": "DiskFull", "user": "bob",
                            "extra_info": {"VOLUME": "1", "PERCENT": "95%"}})");
  ASSERT_TRUE(reply.success) << reply.code;
  std::vector<Logged> events = Log("bob", "qor");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("DiskFull", events[0].tag);
  // The text is already rendered when the event is stored, and the '%' that belongs to the value
  // "95%" survives.
  EXPECT_EQ("Volume 1 on " + HostName() + " is 95% full.", events[0].message);
  // The event belongs to the recipient alone and leaves nothing in the sender's log.
  EXPECT_TRUE(Log("admin", "qor").empty());

  // Naming oneself is open to everyone.
  reply = Fire("alice", R"({"package": "qor", "user": "alice"})");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(1u, Log("alice", "qor").size());
}

TEST(EventFire, RecipientMustExist) {
  // An administrator passes the permission check for an unknown name, so the refusal comes from
  // the service's send call and is answered as a general failure.
  EXPECT_EQ(101, Fire("admin", R"({"package": "qor", "user": "nobody-here"})").code);
  EXPECT_EQ(101, Fire("", R"({"package": "qor"})").code);  // no login user, no recipient
  EXPECT_TRUE(Log("nobody-here", "qor").empty());
  EXPECT_TRUE(Log("", "qor").empty());
}

// ---- pull ----

TEST(EventPull, RendersEveryEventInTheServiceOrder) {
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter", "tag": "BackupFailed",
                                "extra_info": {"TASK": "nightly", "REASON": "disk full"}})")
                  .success);
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter", "tag": "BackupDone",
                                "extra_info": {"TASK": "weekly"}})")
                  .success);
  // Fired last, so the pull renders it first. That order is what lets its display name reach the
  // two older events.
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter"})").success);

  const Reply reply = Pull("alice", "BackupCenter");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(3u, reply.data["count"].asUInt());
  // Newest first; the test message sets "%HOSTNAME%" for the later events of the list.
  EXPECT_EQ((std::vector<std::string>{"This is a test message from Backup Center.",
                                      "Backup task weekly finished.",
                                      "Backup task nightly on Backup Center failed: disk full"}),
            Messages(reply));
  // The highest start value lets the first id pass. After that each id must be smaller than the
  // one before it, which is the newest-first order.
  int lastId = INT32_MAX;
  for (const Json::Value& item : reply.data["list"]) {
    // getMemberNames returns the names sorted, so this comparison also fails when an item has a
    // field too many.
    EXPECT_EQ((std::vector<std::string>{"id", "message", "sent_time"}), item.getMemberNames());
    EXPECT_TRUE(item["id"].isInt());
    EXPECT_TRUE(item["sent_time"].isInt());
    EXPECT_LT(item["id"].asInt(), lastId);
    lastId = item["id"].asInt();
    // A minute of tolerance covers the time between firing and this check.
    EXPECT_NEAR(time(nullptr), item["sent_time"].asInt64(), 60);
  }
  // The other platforms must give the same data to the letter, so comparing the JSON text covers
  // ids, times and order at once.
  for (const char* api : {"iOS", "windows"}) {
    const Reply other = Pull("alice", "BackupCenter", api);
    EXPECT_TRUE(other.success) << api;
    EXPECT_EQ(Text(reply.data), Text(other.data)) << api;
  }
}

TEST(EventPull, TestMessageOfTheSystemNamesQorbox) {
  // The display name of package "qor" is "Qorbox", and that is what the test message must show.
  ASSERT_TRUE(Fire("bob", R"({"package": "qor"})").success);
  ASSERT_TRUE(Fire("bob", R"({"package": "qor", "tag": "SystemUpdated",
                              "extra_info": {"VERSION": "7.1"}})")
                  .success);
  const Reply reply = Pull("bob", "qor");
  ASSERT_TRUE(reply.success);
  // The test message was fired first and is therefore listed last.
  EXPECT_EQ((std::vector<std::string>{"The system was updated to version 7.1.",
                                      "This is a test message from Qorbox."}),
            Messages(reply));
}

// Covers three situations: the German text exists, it is missing for one tag, and it is missing
// for the whole package.
TEST(EventPull, UsesTheUsersLanguageWithEnglishFallback) {
  SetLanguage("alice", "ger");
  ASSERT_TRUE(Fire("alice", R"({"package": "qor"})").success);
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter", "tag": "BackupDone",
                                "extra_info": {"TASK": "weekly"}})")
                  .success);
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter", "tag": "BackupFailed",
                                "extra_info": {"TASK": "nightly", "REASON": "Platte voll"}})")
                  .success);
  ASSERT_TRUE(Fire("alice", R"({"package": "MediaShelf", "tag": "IndexDone",
                                "extra_info": {"COUNT": 12}})")
                  .success);
  EXPECT_EQ((std::vector<std::string>{"Dies ist eine Testnachricht von Qorbox."}),
            Messages(Pull("alice", "qor")));
  // The fallback works per tag, so a single answer can hold a German message next to an English
  // one.
  EXPECT_EQ((std::vector<std::string>{
                "Sicherungsaufgabe nightly auf " + HostName() + " fehlgeschlagen: Platte voll",
                "Backup task weekly finished."}),  // no German text of the tag
            Messages(Pull("alice", "BackupCenter")));
  EXPECT_EQ((std::vector<std::string>{"Indexed 12 files."}),  // no German texts at all
            Messages(Pull("alice", "MediaShelf")));
}

TEST(EventPull, UserWithoutEventsGetsAnEmptyList) {
  // Gives the package an event of another user, so that alice's empty answer shows the selection
  // by user and not just an empty log.
  ASSERT_TRUE(Fire("bob", R"({"package": "BackupCenter"})").success);
  pn_test::Syslog syslog;
  const Reply reply = Pull("alice", "BackupCenter");
  ASSERT_TRUE(reply.success) << reply.code;
  // Compares the exact text, because list has to be an empty array and not null.
  EXPECT_EQ(R"({"count":0,"list":[]})", Text(reply.data));
  const std::vector<pn_test::LogLine> lines = syslog.Take();
  ASSERT_EQ(1u, lines.size());
  // The list rendering refuses a null head and logs it. pull does not look at that result and
  // still answers with success.
  EXPECT_TRUE(pn_test::MessageIs(lines[0], "Wrong input parmeters."));
  EXPECT_EQ("EventHandler.cpp", pn_test::PrefixFile(lines[0]));
}

TEST(EventPull, NobodySeesAnotherUsersEvents) {
  ASSERT_TRUE(Fire("alice", R"({"package": "qor", "tag": "SystemUpdated",
                                "extra_info": {"VERSION": "alice"}})")
                  .success);
  // Sent by the administrator to bob, so the sender's own log must stay empty.
  ASSERT_TRUE(Fire("admin", R"({"package": "qor", "tag": "SystemUpdated", "user": "bob",
                                "extra_info": {"VERSION": "bob"}})")
                  .success);
  EXPECT_EQ((std::vector<std::string>{"The system was updated to version alice."}),
            Messages(Pull("alice", "qor")));
  EXPECT_EQ((std::vector<std::string>{"The system was updated to version bob."}),
            Messages(Pull("bob", "qor")));
  // Being an administrator opens no one else's log, since pull reads by the login name.
  EXPECT_EQ(0u, Pull("admin", "qor").data["count"].asUInt());
  // alice has an event, but of another package, so the selection by package applies as well.
  EXPECT_EQ(0u, Pull("alice", "BackupCenter").data["count"].asUInt());
}

TEST(EventPull, FailedTemplateReadKeepsTheServiceTextFromThere) {
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter", "tag": "BackupDone",
                                "extra_info": {"TASK": "weekly"}})")
                  .success);
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter", "tag": "BackupFailed",
                                "extra_info": {"TASK": "nightly", "REASON": "disk full"}})")
                  .success);
  ASSERT_TRUE(Fire("alice", R"({"package": "BackupCenter", "tag": "BackupDone",
                                "extra_info": {"TASK": "daily"}})")
                  .success);
  // The package's texts change: "BackupFailed" is gone, "BackupDone" reads differently.
  pn_test::WriteFile(std::string(kBackupTexts) + "enu/notification_templates",
                     R"({"BackupDone": {"title": "Done", "message": "Task %TASK% done (new)."}})");
  pn_test::RemoveTree(std::string(kBackupTexts) + "ger");

  pn_test::Syslog syslog;
  const Reply reply = Pull("alice", "BackupCenter");
  ASSERT_TRUE(reply.success) << reply.code;
  EXPECT_EQ(3u, reply.data["count"].asUInt());
  // Rendering goes from newest to oldest: "daily" gets the new template, BackupFailed finds none
  // and ends the loop, and "weekly" keeps its stored text although its template still exists.
  EXPECT_EQ((std::vector<std::string>{
                "Task daily done (new).",
                "Backup task nightly on " + HostName() + " failed: disk full",  // as sent
                "Backup task weekly finished."}),
            Messages(reply));
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains("Conver real notiifcation message failed."));
}

TEST(EventPull, StoredExtraDataThatDoesNotParse) {
  InsertRaw("alice", "BackupCenter", "BackupDone", "{not json", "stored");
  // 3000 opening brackets against a single closing one: deep nesting that also fails to parse.
  InsertRaw("alice", "BackupCenter", "BackupDone", (std::string(3000, '[') + "]").c_str(),
            "stored");
  // Inserted last and so rendered first. Its TASK then stays in the shared table and fills the two
  // older rows, whose own extra data adds nothing.
  InsertRaw("alice", "BackupCenter", "BackupDone", R"({"TASK": ["a", 1]})", nullptr);
  const Reply reply = Pull("alice", "BackupCenter");
  ASSERT_TRUE(reply.success) << reply.code;
  // The array is put into the text as compact JSON, and the "stored" messages of the older rows
  // are replaced.
  EXPECT_EQ((std::vector<std::string>{"Backup task [\"a\",1] finished.",
                                      "Backup task [\"a\",1] finished.",
                                      "Backup task [\"a\",1] finished."}),
            Messages(reply));
}

// The replacement pass fills the pattern that a later value brought in; cut to the display
// buffer, the text still ends on a whole character, so every client can parse the answer.
TEST(EventPull, AMessageCutToFitEndsOnAWholeCharacter) {
  std::string accents;
  // One character in two UTF-8 bytes, 600 bytes in all. After the 12 bytes of "Backup task " there
  // is room for 499, so 249 whole characters fit and one byte stays unused.
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  Json::Value extra(Json::objectValue);
  extra["REASON"] = accents;
  // The value is itself a pattern, so the long text only gets in through a further replacement and
  // has to be cut there.
  extra["TASK"] = "%REASON%";
  InsertRaw("alice", "BackupCenter", "BackupDone", Text(extra).c_str(), nullptr);
  const Reply reply = Pull("alice", "BackupCenter");
  ASSERT_TRUE(reply.success) << reply.code;
  const std::string message = Messages(reply).at(0);
  EXPECT_EQ(message, "Backup task " + accents.substr(0, 498));  // 12 + 498 bytes: no half of 511
  EXPECT_TRUE(wexo::webapi::utf8::IsValid(message));
}

TEST(EventPull, EventWithoutTextAfterAFailedRenderingShowsEmpty) {
  // With neither a template for the tag nor a stored message, the record reaches the answer with a
  // null text.
  InsertRaw("bob", "qor", "NoSuchTag", nullptr, nullptr);
  const Reply reply = Pull("bob", "qor");
  ASSERT_TRUE(reply.success) << reply.code;
  ASSERT_EQ(1u, reply.data["count"].asUInt());
  // Needed beside the comparison below, because asString() also gives "" for a JSON null.
  EXPECT_TRUE(reply.data["list"][0]["message"].isString());
  EXPECT_EQ("", reply.data["list"][0]["message"].asString());
}

TEST(EventPull, RefusedRequests) {
  pn_test::Syslog syslog;
  Reply reply = Pull("", "qor");
  // The same code as for a missing parameter, so the log line is what shows that the login check
  // answered.
  EXPECT_EQ(114, reply.code);
  EXPECT_THAT(pn_test::Messages(syslog.Take()), Contains("GetLoginUserName failed."));
  for (const char* params : {"{}", R"({"package": ["qor"]})", R"({"package": null})"}) {
    // Calls the module directly, because the Pull helper fills in a package as text each time.
    reply = Module::Get().Call("alice", "android", "pull", J(params));
    EXPECT_EQ(114, reply.code) << params;
    EXPECT_TRUE(reply.data.isNull());
    EXPECT_THAT(pn_test::Messages(syslog.Take()),
                Contains(HasSubstr("Lost parameter [package], err=")));
  }
}

}  // namespace
