// Rendering for delivery: the same text as the module's pull gives the user, with the
// template's title and level, in the user's language, also when the renderer rests as "system".
#include "notification/render.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notification::LoggedEvent;
using wexo::notification::Notification;
using wexo::notification::Renderer;

// Frees the table when the test leaves its scope, also when an ASSERT ends it early.
struct TableOwner {
  PWLIBC_SZHASH table = WLIBCSzHashAlloc(16);
  ~TableOwner() { WLIBCSzHashFree(table); }
};

// The newest logged event of the user and package.
LoggedEvent Newest(const std::string& user, const std::string& package) {
  // The log's list is taken to begin with the newest event. The strings are copied into the
  // LoggedEvent before the list is freed, so the result does not depend on the records.
  WEXO_NEVENT* head = nullptr;
  LoggedEvent event;
  EXPECT_GT(WEXONeventLogList(user.c_str(), package.c_str(), &head), 0);
  // EXPECT_GT records a failure but does not stop the function, so an empty list has to be guarded
  // here; the caller then gets an event with default members.
  if (head != nullptr) {
    event.id = head->id;
    event.sentTime = head->sent_time;
    event.user = head->user;
    event.package = head->package;
    event.tag = head->tag;
    // A null column leaves the optional unset, and Render() then adds no values to the table.
    if (head->extra_data != nullptr) event.extraData = head->extra_data;
    event.message = head->message != nullptr ? head->message : "";
  }
  WEXONEventListFree(&head);
  return event;
}

// Asks the module for the package's notifications as this user and picks the one with the given
// id, because the list can also hold events of earlier cases. An id that is not found fails the
// test and gives "".
std::string PulledMessage(const std::string& user, const std::string& package, int64_t id) {
  pn_test::Reply reply = pn_test::Module::Get().Call(
      user, "android", "pull", pn_test::J(R"({"package": ")" + package + R"("})"));
  EXPECT_TRUE(reply.success);
  for (const Json::Value& item : reply.data["list"]) {
    if (item["id"].asInt64() == id) return item["message"].asString();
  }
  ADD_FAILURE() << "event " << id << " not pulled";
  return std::string();
}

// Renders as a delivery process does: resting as "system".
Notification RenderAsSystem(const LoggedEvent& event) {
  // The renderer is built after the change to "system", so UserLanguage() has to take root by
  // itself to read the personal settings. Root is restored afterwards because the next case writes
  // files under /etc and in the user's preference directory.
  EXPECT_TRUE(ResetCredentialsByName("system", true));
  Notification rendered = Renderer(event.user).Render(event);
  EXPECT_TRUE(ResetCredentialsByName("root", true));
  return rendered;
}

// Title and message are plain pointers, so strings they are taken from must outlive the table of
// cases.
struct Case {
  const char* name;
  const char* lang;      // personal "lang", "" for none
  const char* maillang;  // of /etc/wexoinfo.conf
  const char* package;
  const char* tag;       // "" fires without a tag (the test message)
  std::vector<std::pair<std::string, std::string>> values;
  const char* title;
  const char* level;
  const char* message;  // "" when only the pull's text is compared
};

TEST(Render, GivesThePulledTextWithTitleAndLevelInTheUsersLanguage) {
  // 600 characters overrun the 512-byte display buffer, and 511 of them are what must remain next
  // to the terminator. Both strings are declared before the cases, which keep a pointer into
  // cutValue.
  const std::string longValue(600, 'x');
  const std::string cutValue(511, 'x');
  // The first cases walk down the choice of language: "ger" from the personal settings wins over
  // "enu"; "def" makes no choice, so maillang "ger" decides; with no personal choice and maillang
  // "def", the fallback "enu" is left. The MediaShelf case has "ger" chosen but expects the
  // English text, since its template is missing in that language. The later cases cover test
  // messages, awkward values and events that no template renders.
  const std::vector<Case> cases = {
      {"personal language", "ger", "enu", "BackupCenter", "BackupFailed",
       {{"TASK", "nightly"}, {"REASON", "disk full"}}, "Sicherung fehlgeschlagen", "Important",
       ""},
      {"system mail language", "def", "ger", "BackupCenter", "BackupFailed",
       {{"TASK", "t"}, {"REASON", "r"}}, "Sicherung fehlgeschlagen", "Important", ""},
      {"english by default", "", "def", "BackupCenter", "BackupFailed",
       {{"TASK", "nightly"}, {"REASON", "disk full"}}, "Backup failed", "Important", ""},
      {"no template in the language", "ger", "enu", "MediaShelf", "IndexDone",
       {{"COUNT", "12"}}, "Indexing finished", "Information", "Indexed 12 files."},
      {"test message of a package", "ger", "enu", "BackupCenter", "", {},
       "Testnachricht von Backup Center", "Information",
       "Dies ist eine Testnachricht von Backup Center."},
      {"test message of the system", "", "enu", "qor", "", {}, "Test message from Qorbox",
       "Information", "This is a test message from Qorbox."},
      {"value holding a pattern", "", "enu", "MediaShelf", "ScanWarning",
       {{"FILE", "%HOSTNAME%"}}, "Scan warning", "Warning", ""},
      {"value beyond the display buffer", "", "enu", "MediaShelf", "ScanWarning",
       {{"FILE", longValue}}, "Scan warning", "Warning", ""},
      {"tag without a template", "", "enu", "BackupCenter", "NoSuchTag", {}, "", "",
       "NoSuchTag"},
      // A message of the sender's own: title, text and level from the values.
      {"own message, level chosen", "", "enu", "qor", "CustomMessage",
       {{"title", "Lunch"}, {"message", "Pizza at noon"}, {"level", "Warning"}}, "Lunch",
       "Warning", "Pizza at noon"},
      {"own message in another language", "ger", "enu", "qor", "CustomMessage",
       {{"title", "Mittag"}, {"message", "Pizza"}}, "Mittag", "Information", "Pizza"},
      {"own message without a title", "ger", "enu", "qor", "CustomMessage",
       {{"message", "Pizza"}}, "Eigene Nachricht", "Information", "Pizza"},
      {"own message without text, a level no category has", "", "enu", "qor",
       "CustomMessage", {{"title", "T"}, {"level", "Critical"}}, "T", "Information",
       "(no text)"},
      {"own message as markup stays text", "", "enu", "qor", "CustomMessage",
       {{"title", "<script>alert(1)</script>"}, {"message", "<b>x</b> & y"}},
       "<script>alert(1)</script>", "Information", "<b>x</b> & y"},
      {"own message beyond the display buffer", "", "enu", "qor", "CustomMessage",
       {{"title", longValue}, {"message", longValue}}, cutValue.c_str(), "Information",
       cutValue.c_str()},
      {"package without texts", "", "enu", "NoUi", "Anything", {}, "", "", "Anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings of the case before are removed first, so that a case with an empty lang really
    // runs without a personal choice.
    pn_test::RemoveTree("/usr/wexo/etc/preference/alice/usersettings");
    if (*c.lang != '\0') {
      // The file belongs to alice with mode 0600, so "system" can reach it only through the
      // renderer's change to root.
      pn_test::WriteFile("/usr/wexo/etc/preference/alice/usersettings",
                         std::string(R"({"Personal": {"lang": ")") + c.lang + R"("}})", "alice",
                         0600);
    }
    pn_test::WriteFile("/etc/wexoinfo.conf", std::string("maillang=\"") + c.maillang + "\"\n");
    Json::Value params(Json::objectValue);
    params["package"] = c.package;
    // The member is left out rather than sent empty, which is how a test message is fired.
    if (*c.tag != '\0') params["tag"] = c.tag;
    Json::Value extra(Json::objectValue);
    for (const auto& [key, value] : c.values) extra[key] = value;
    params["extra_info"] = extra;
    // An ASSERT, because without a new event the checks below would compare the one of an earlier
    // case.
    ASSERT_TRUE(pn_test::Module::Get().Call("alice", "Event", "fire", params).success);

    const LoggedEvent event = Newest("alice", c.package);
    const Notification rendered = RenderAsSystem(event);
    // The main check: delivery and pull must give the same text for the same event, whatever the
    // case expects in detail.
    EXPECT_EQ(PulledMessage("alice", c.package, event.id), rendered.message);
    if (*c.message != '\0') {
      EXPECT_EQ(c.message, rendered.message);
    }
    EXPECT_EQ(c.title, rendered.title);
    EXPECT_EQ(c.level, rendered.level);
    EXPECT_EQ(event.id, rendered.id);
    EXPECT_EQ(c.package, rendered.package);
    EXPECT_EQ(event.sentTime, rendered.sentTime);
    // The bound holds for the stored messages of unrendered events here as well, since this check
    // runs for every case.
    EXPECT_LE(rendered.message.size(), 511u);

    // The same from the language recorded when it was sent.
    const Notification recorded = Renderer::InLanguage(c.lang).Render(event);
    // For "" and "def" InLanguage() falls back to SystemLanguage(), which is also where the user's
    // own lookup ends, so both renderers must agree in these cases too.
    EXPECT_EQ(rendered.message, recorded.message);
    EXPECT_EQ(rendered.title, recorded.title);
  }
}

TEST(Render, TitleTakesTheValuesToo) {
  // This template has patterns in its title, one filled from the event's value and one from the
  // standard pairs. It has no "level", hence the empty level expected at the end.
  pn_test::WriteFile("/var/packages/MediaShelf/target/webui/texts/enu/notification_templates",
                     R"({"Moved": {"title": "%FILE% moved on %HOSTNAME%", "message": "%FILE%"}})");
  TableOwner values;
  ASSERT_EQ(0, WLIBCSzHashSetValue(&values.table, "FILE", "a.txt"));
  // Sent through the library call rather than the module, so the values come from a hash table
  // instead of a request's JSON. A result above zero counts as sent.
  ASSERT_GT(WEXOSendPersonalNotifiction("Moved", "bob", "MediaShelf", &values.table), 0);
  const Notification rendered = RenderAsSystem(Newest("bob", "MediaShelf"));
  // The buffer is zeroed and its last byte is kept out of the call, so the name is terminated even
  // if it fills the rest.
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(std::string("a.txt moved on ") + host, rendered.title);
  EXPECT_EQ("a.txt", rendered.message);
  EXPECT_EQ("", rendered.level);
}

}  // namespace
