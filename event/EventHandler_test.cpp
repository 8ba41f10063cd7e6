// EventHandler's renderings called directly, for what the module's table cannot reach: the
// single-event rendering and the list rendering's own input checks.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event/EventHandler.h"
#include "notification/notification.h"
#include "tests/support/pn_test.h"

namespace {

using ::testing::Contains;

constexpr char kBackupTexts[] = "/var/packages/BackupCenter/target/ui/texts/";
constexpr char kBackupFilter[] = "/var/packages/BackupCenter/etc/notification_filter.settings";

std::string HostName() {
  char host[256] = {};
  // gethostname need not terminate a name it has to cut. Passing one byte less than the zeroed
  // buffer keeps the last byte null.
  gethostname(host, sizeof(host) - 1);
  return host;
}

// Event records made and released through the service's library, as the service does.
class Events {
 public:
  ~Events() { WEXONEventListFree(&head_); }
  // Appends, so the list rendering meets the events in the order the test added them. The returned
  // pointer stays owned by the list and must not be freed by the test.
  WEXO_NEVENT* Add(const char* tag, const char* user, const char* package,
                   const char* extra = nullptr, const char* message = nullptr) {
    // Zeroed memory gives a null next, which ends the list, and a null filter and second_text,
    // which the refusal tests check for.
    auto* event = static_cast<WEXO_NEVENT*>(std::calloc(1, sizeof(WEXO_NEVENT)));
    *tail_ = event;
    tail_ = &event->next;
    WEXONeventSetCString(&event->tag, tag);
    WEXONeventSetCString(&event->user, user);
    WEXONeventSetCString(&event->package, package);
    WEXONeventSetCString(&event->extra_data, extra);
    WEXONeventSetCString(&event->message, message);
    return event;
  }
  WEXO_NEVENT** Head() { return &head_; }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const WEXO_NEVENT* e = head_; e != nullptr; e = e->next) {
      // Keeps a null message distinguishable from an empty one.
      messages.push_back(e->message != nullptr ? e->message : "<none>");
    }
    return messages;
  }

 private:
  WEXO_NEVENT* head_ = nullptr;
  // Points to the next field of the last event, or to head_ while the list is empty, so the first
  // Add needs no special case.
  WEXO_NEVENT** tail_ = &head_;
};

// Turns null into a visible marker, so that a missing text differs from "" in a comparison and can
// be printed.
std::string Or(const char* text) { return text != nullptr ? text : "<none>"; }

// The package is given as "BackupCenter" but must appear under its display name "Backup Center",
// in the message and in the second text alike.
TEST(ConvertToReal, TestMessageFromTheSystemTexts) {
  Events events;
  WEXO_NEVENT* event = events.Add("TestMail", "alice", "BackupCenter");
  ASSERT_EQ(1, EventHandler::ConvertToReal(event));
  EXPECT_EQ("TestMail", Or(event->filter));
  EXPECT_EQ("This is a test message from Backup Center.", Or(event->message));
  EXPECT_EQ("Test message from Backup Center", Or(event->second_text));
}

TEST(ConvertToReal, PackageTagWithFilterEntryAndValues) {
  pn_test::WriteFile(kBackupFilter, "BackupDone=\"desktop\"\nBackupFailed=\"mail,desktop\"\n");
  // Makes German the language of bob's messages, so the expected texts come from the package's
  // German templates.
  pn_test::WriteFile("/usr/wexo/etc/preference/bob/usersettings",
                     R"({"Personal": {"lang": "ger"}})", "bob", 0600);
  Events events;
  // REASON is a number and has to come out as the text "5". "%HOSTNAME%" from the extra data takes
  // the place of the machine's name, giving "auf box".
  WEXO_NEVENT* event = events.Add("BackupFailed", "bob", "BackupCenter",
                                  R"({"TASK": "nightly", "REASON": 5, "%HOSTNAME%": "box"})");
  // Shows that a successful rendering replaces a second text that was already set.
  WEXONeventSetCString(&event->second_text, "a second text already there");
  ASSERT_EQ(1, EventHandler::ConvertToReal(event));
  EXPECT_EQ("mail,desktop", Or(event->filter));
  EXPECT_EQ("Sicherungsaufgabe nightly auf box fehlgeschlagen: 5", Or(event->message));
  EXPECT_EQ("Sicherung fehlgeschlagen", Or(event->second_text));
}

TEST(ConvertToReal, TagMissingFromTheFilterFileStillRenders) {
  // Holds an entry for another tag only, so the lookup of BackupDone finds nothing.
  pn_test::WriteFile(kBackupFilter, "BackupFailed=\"mail\"\n");
  pn_test::Syslog syslog;
  Events events;
  WEXO_NEVENT* event = events.Add("BackupDone", "alice", "BackupCenter", R"({"TASK": "weekly"})");
  ASSERT_EQ(1, EventHandler::ConvertToReal(event));
  EXPECT_EQ("", Or(event->filter));
  EXPECT_EQ("Backup task weekly finished.", Or(event->message));
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              Contains(std::string("Can not found filter in the file, ") + kBackupFilter));
}

// Covers broken JSON, valid JSON that is no object, and 5000 opening brackets, which the parser
// has to turn down without making the rendering fail.
TEST(ConvertToReal, ExtraDataThatDoesNotParseIsPassedOver) {
  for (const std::string& extra :
       {std::string("{not json"), std::string("[1, 2]"), std::string(5000, '[')}) {
    Events events;
    WEXO_NEVENT* event = events.Add("BackupFailed", "alice", "BackupCenter", extra.c_str());
    ASSERT_EQ(1, EventHandler::ConvertToReal(event)) << extra.substr(0, 20);
    // With no values to put in, %TASK% and %REASON% stay as they are, while the host name is
    // filled in all the same.
    EXPECT_EQ("Backup task %TASK% on " + HostName() + " failed: %REASON%", Or(event->message));
  }
}

// Each case holds the exact log line, in which a null field and an empty one look the same.
TEST(ConvertToReal, EventWithoutItsTextsIsRefused) {
  struct Case {
    const char* user;
    const char* package;
    const char* tag;
    const char* line;
  } cases[] = {
      {nullptr, "BackupCenter", "TestMail",
       "Wrong parmeters username:, package name: BackupCenter, tag:TestMail"},
      {"alice", nullptr, "TestMail", "Wrong parmeters username:alice, package name: , tag:TestMail"},
      {"alice", "BackupCenter", nullptr,
       "Wrong parmeters username:alice, package name: BackupCenter, tag:"},
      {"", "", "", "Wrong parmeters username:, package name: , tag:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    pn_test::Syslog syslog;
    Events events;
    // The "kept" message and the null filter and second text show below that a refusal writes
    // nothing to the record.
    WEXO_NEVENT* event = events.Add(c.tag, c.user, c.package, nullptr, "kept");
    EXPECT_EQ(0, EventHandler::ConvertToReal(event));
    EXPECT_EQ("kept", Or(event->message));
    EXPECT_EQ(nullptr, event->filter);
    EXPECT_EQ(nullptr, event->second_text);
    const std::vector<pn_test::LogLine> lines = syslog.Take();
    // One line per refusal also shows that the method stops at the check and does not go on to a
    // later step that would log again.
    ASSERT_EQ(1u, lines.size());
    EXPECT_TRUE(pn_test::MessageIs(lines[0], c.line)) << lines[0].message;
  }
  EXPECT_EQ(0, EventHandler::ConvertToReal(nullptr));
}

TEST(ConvertToReal, FailuresLeaveTheRecordAsItWas) {
  pn_test::Syslog syslog;
  Events events;
  // Its package resolves, so this one gets as far as the template read and fails there.
  WEXO_NEVENT* unknown = events.Add("NoSuchTag", "alice", "BackupCenter", nullptr, "kept");
  EXPECT_EQ(0, EventHandler::ConvertToReal(unknown));
  // Fails one step earlier, when the directories of the package are looked up.
  WEXO_NEVENT* noPackage = events.Add("BackupDone", "alice", "NotInstalled", nullptr, "kept");
  EXPECT_EQ(0, EventHandler::ConvertToReal(noPackage));
  for (const WEXO_NEVENT* e : {unknown, noPackage}) {
    EXPECT_EQ("kept", Or(e->message));
    EXPECT_EQ(nullptr, e->filter);
    EXPECT_EQ(nullptr, e->second_text);
  }
  const std::vector<std::string> messages = pn_test::Messages(syslog.Take());
  EXPECT_THAT(messages, Contains("Conver real notiifcation message failed."));
  EXPECT_THAT(messages, Contains("Can not get directories failed"));
}

TEST(ConvertEventListToReal, RefusesAnAbsentOrIncompleteFirstEvent) {
  pn_test::Syslog syslog;
  EXPECT_EQ(0, EventHandler::ConvertEventListToReal(nullptr));
  Events empty;
  EXPECT_EQ(0, EventHandler::ConvertEventListToReal(empty.Head()));
  // The second event is complete, but a first event without a tag stops the list before anything
  // is rendered, so both keep their texts.
  Events noTag;
  noTag.Add(nullptr, "alice", "BackupCenter", nullptr, "first");
  noTag.Add("BackupDone", "alice", "BackupCenter", nullptr, "second");
  EXPECT_EQ(0, EventHandler::ConvertEventListToReal(noTag.Head()));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), noTag.Messages());
  const std::vector<pn_test::LogLine> lines = syslog.Take();
  // One line for each of the three calls: the null list, the empty list and the list without a
  // first tag.
  ASSERT_EQ(3u, lines.size());
  for (const pn_test::LogLine& line : lines) {
    EXPECT_TRUE(pn_test::MessageIs(line, "Wrong input parmeters."));
  }
}

// The fourth event could be rendered, so its "old 4" shows that the loop does not resume after the
// third one failed. The last event, which has no tag, is not reached either.
TEST(ConvertEventListToReal, StopsAtTheFirstFailedRead) {
  Events events;
  events.Add("BackupDone", "alice", "BackupCenter", R"({"TASK": "a"})", "old 1");
  events.Add("BackupDone", "alice", "BackupCenter", nullptr, "old 2");  // keeps "%TASK%"
  events.Add("NoSuchTag", "alice", "BackupCenter", nullptr, "old 3");
  events.Add("BackupDone", "alice", "BackupCenter", R"({"TASK": "d"})", "old 4");
  events.Add(nullptr, "alice", "BackupCenter", nullptr, "old 5");
  EXPECT_EQ(0, EventHandler::ConvertEventListToReal(events.Head()));
  EXPECT_EQ((std::vector<std::string>{"Backup task a finished.", "Backup task a finished.",
                                      "old 3", "old 4", "old 5"}),
            events.Messages());
}

TEST(ConvertEventListToReal, ReplacementStaysInsideTheBuffer) {
  // Longer than the 512-byte message buffer on its own, so the text has to be cut wherever it is
  // put in.
  const std::string longValue(600, 'v');
  Events events;
  events.Add("BackupDone", "alice", "BackupCenter",
             (R"({"TASK": ")" + longValue + R"("})").c_str());
  // Sets no TASK of its own, so the 600-byte value of the first event, still in the shared table,
  // fills this template too and the text is cut again.
  events.Add("BackupFailed", "alice", "BackupCenter", R"({"REASON": "%TASK%"})");
  ASSERT_EQ(1, EventHandler::ConvertEventListToReal(events.Head()));
  const std::vector<std::string> messages = events.Messages();
  EXPECT_EQ(511u, messages[0].size());
  // The 12 bytes of "Backup task " and 499 of the value make 511, which leaves one byte for the
  // terminating null.
  EXPECT_EQ("Backup task " + std::string(499, 'v'), messages[0]);
  EXPECT_EQ(511u, messages[1].size());
}

}  // namespace
