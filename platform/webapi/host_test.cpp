// The host library and the command-line host with the real module and a misbehaving one.
#include "webapi/host.h"

#include <pwd.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "tests/support/pn_test.h"

namespace {

using pn_test::J;
using wexo::webapi::CallResult;
using wexo::webapi::ModuleHost;
using ::testing::HasSubstr;

// The module and the program are taken from the build directory, so both must be built before
// these tests run.
std::string ProbeModule() { return pn_test::BuildDir() + "/lib/probe_module.so"; }
std::string Cli() { return pn_test::BuildDir() + "/bin/wexo-webapi"; }

// Puts the test process back to root after a host call left it as "system".
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body, so the tests can count on both tables being
    // loaded.
    std::string error;
    ASSERT_TRUE(host_.Load(ProbeModule(), &error)) << error;
    ASSERT_TRUE(host_.Load(pn_test::Module::Get().Path(), &error)) << error;
  }
  // Effective ids belong to the whole test process and are inherited by the programs it starts.
  // Without this step, a later test in the same process would start the command-line host as
  // "system", and that host answers only root.
  void TearDown() override { ResetCredentialsByName("root", true); }

  CallResult Call(const std::string& api, int version, const std::string& method,
                  const Json::Value& params = Json::Value(Json::objectValue)) {
    return host_.Call("alice", api, version, method, params);
  }

  // gtest builds a new fixture for each test, so each host starts with restingAsSystem_ false and
  // switches at its first Call. A host kept across TearDown would still take the process to be
  // resting as "system" when it is root again.
  ModuleHost host_;
};

// The answer's euid shows the account during the handler, and EffectiveAccount shows the one after
// Call has returned; both have to be "system".
TEST_F(HostTest, DispatchesAsSystemWithTheRequestAsGiven) {
  const CallResult result = Call("Test.Probe", 2, "echo", J(R"({"value": [1, "two"]})"));
  ASSERT_EQ(result.status, CallResult::Status::kSuccess);
  EXPECT_EQ(result.data, J(R"({"user": "alice", "value": [1, "two"], "euid": "system"})"));
  EXPECT_EQ(pn_test::EffectiveAccount(), "system");
  // jsoncpp keeps object keys sorted, so data comes before success whatever the order in which
  // ToJson sets them.
  EXPECT_EQ(pn_test::Text(result.ToJson()),
            R"({"data":{"euid":"system","user":"alice","value":[1,"two"]},"success":true})");
}

// The codes follow how far a request gets: no such API is 102, a known API without the method 103,
// and a known method in another version 104. Test.Probe echo exists as versions 1 and 2, so
// version 3 passes both rows and ends at 104. Names are compared byte by byte, so the lower-case
// spelling of a real API is 102.
TEST_F(HostTest, RefusesWhatNoRowMatchesWithTheMostSpecificCode) {
  struct Case {
    const char* api;
    int version;
    const char* method;
    int code;
  } const cases[] = {
      {"Test.Nothing", 1, "echo", 102},
      {"Test.Probe", 1, "nothing", 103},
      {"Test.Probe", 3, "echo", 104},
      {"WEXO.Core.PersonalNotification.iOS", 1, "list", 103},
      {"WEXO.Core.PersonalNotification.Settings", 2, "get", 104},
      {"wexo.core.personalnotification.ios", 1, "pair", 102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api) + " " + c.method);
    const CallResult result = Call(c.api, c.version, c.method);
    EXPECT_EQ(result.status, CallResult::Status::kNoRow);
    EXPECT_EQ(result.code, c.code);
  }
}

// Covers two ways a handler can fail to answer: by throwing, and by returning with the response
// unset. Both must give the same code 100, and only the log tells them apart.
TEST_F(HostTest, HandlerFaultsBecomeError100AndNeverEscape) {
  pn_test::Syslog syslog;
  for (const char* method : {"throws", "silent"}) {
    SCOPED_TRACE(method);
    const CallResult result = Call("Test.Probe", 1, method);
    EXPECT_EQ(result.status, CallResult::Status::kError);
    EXPECT_EQ(result.code, 100);
    EXPECT_THAT(pn_test::Text(result.ToJson()), ::testing::Not(HasSubstr("secret")));
  }
  const auto messages = pn_test::Messages(syslog.Take());
  // The count is asserted before the indexing, which would be undefined on a shorter list. The
  // messages stand in the order of the loop above, one for each call.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], HasSubstr("threw"));
  EXPECT_THAT(messages[1], HasSubstr("answered nothing"));
}

// 17002 is a module's code, not one of the host's, and reaches the answer unchanged. An error
// answer has no data member.
TEST_F(HostTest, KeepsTheLastOfSeveralErrorCodes) {
  const CallResult result = Call("Test.Probe", 1, "two_errors");
  EXPECT_EQ(result.code, 17002);
  EXPECT_EQ(pn_test::Text(result.ToJson()), R"({"error":{"code":17002},"success":false})");
}

// The handler's own answer stands even though it left the wrong credentials behind: the call still
// succeeds, one message is logged, and the process is back at "system" before Call returns. The
// second call shows that the same host goes on serving.
TEST_F(HostTest, AHandlerThatLeavesRootIsMendedAndLogged) {
  pn_test::Syslog syslog;
  EXPECT_EQ(Call("Test.Probe", 1, "stays_root").status, CallResult::Status::kSuccess);
  EXPECT_EQ(pn_test::EffectiveAccount(), "system");
  EXPECT_THAT(pn_test::Messages(syslog.Take()),
              ::testing::ElementsAre(HasSubstr("left euid 0")));
  EXPECT_EQ(Call("Test.Probe", 1, "echo").data["euid"], "system");
}

// Stored bytes that are not UTF-8 (a file edited by hand) reach the client repaired.
TEST_F(HostTest, AnswersCarryU_FFFDForStoredBytesThatAreNoUtf8) {
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and b
  // is one. The file holds a byte that can never occur in UTF-8, a lead byte \xC3 with nothing to
  // continue it, used in a key, and a valid three-byte euro sign that must come through untouched.
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/notification_event.settings",
                     "{\"qor\": {\"email_enable\": true, \"email_recipient\": \"a\xFF" "b\","
                     " \"k\xC3\": \"\xE2\x82\xAC ok\"}}",
                     "alice", 0600);
  const CallResult result =
      Call("WEXO.Core.PersonalNotification.Settings", 1, "get", J(R"({"package": "qor"})"));
  ASSERT_EQ(result.status, CallResult::Status::kSuccess);
  EXPECT_EQ(result.data["email_recipient"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(result.data["k\xEF\xBF\xBD"], "\xE2\x82\xAC ok");
  // The repaired key replaces the broken one; it is not added beside it.
  EXPECT_FALSE(result.data.isMember("k\xC3"));
  // Whatever else a host sends goes out as valid text too.
  Json::Value raw(Json::objectValue);
  // \xE2\x82 is a three-byte sequence cut short. It becomes one U+FFFD, not one for each byte.
  raw["m\xFF"] = "x\xE2\x82";
  EXPECT_EQ(wexo::webapi::ClientText(raw), "{\"m\xEF\xBF\xBD\":\"x\xEF\xBF\xBD\"}");
}

TEST(CommandLineHost, AnswersOneJsonLineWithItsExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
  } const cases[] = {
      {{"--module", ProbeModule(), "--user", "bob", "Test.Probe", "1", "echo", "value=text"},
       0, R"({"data":{"euid":"system","user":"bob","value":"text"},"success":true})"},
      {{"--module", ProbeModule(), "Test.Probe", "1", "echo", R"(value:={"n": [1, 2.5]})"},
       0, R"({"data":{"euid":"system","user":"","value":{"n":[1,2.5]}},"success":true})"},
      {{"--module", ProbeModule(), "Test.Probe", "1", "echo", "value:=[2.1, 4.4, 1e300, 0.5]"}, 0,
       R"({"data":{"euid":"system","user":"","value":[2.1,4.4,1e+300,0.5]},"success":true})"},
      {{"--module", ProbeModule(), "Test.Probe", "1", "echo", "value:=12"}, 0,
       R"({"data":{"euid":"system","user":"","value":12},"success":true})"},
      {{"--module", ProbeModule(), "Test.Probe", "1", "echo", "value=12"}, 0,
       R"({"data":{"euid":"system","user":"","value":"12"},"success":true})"},
      {{"--module", ProbeModule(), "Test.Probe", "1", "two_errors"}, 1,
       R"({"error":{"code":17002},"success":false})"},
      {{"--user", "alice", "WEXO.Core.PersonalNotification.iOS", "1", "pair", "uuid=x"}, 1,
       R"({"error":{"code":101},"success":false})"},
      {{"WEXO.Core.PersonalNotification.iOS", "1", "nothing"}, 2,
       R"({"error":{"code":103},"success":false})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Cli(), "call"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    const pn_test::RunResult run = pn_test::Run(argv);
    EXPECT_EQ(run.status, c.status) << run.err;
    // The whole of stdout is compared, so a second line or a stray notice there would fail the
    // test.
    EXPECT_EQ(run.out, std::string(c.out) + "\n");
  }
}

TEST(CommandLineHost, UsageErrorsExit2WithAMessage) {
  // The 5000 brackets nest past the JSON reader's stack limit, where it throws instead of
  // returning false. \xED\xA0\x80 encodes a surrogate, which UTF-8 forbids. The last case is plain
  // ASCII as a word, so it passes the check on the raw arguments and is caught only once the
  // escape has been decoded into the parameters. The /nonexistent.so case is well formed and fails
  // at loading.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"WEXO.Core.PersonalNotification.iOS", "1"},
      {"WEXO.Core.PersonalNotification.iOS", "one", "pair"},
      {"WEXO.Core.PersonalNotification.iOS", "1", "pair", "uuid"},
      {"WEXO.Core.PersonalNotification.iOS", "1", "pair", "uuid:={not json"},
      {"WEXO.Core.PersonalNotification.iOS", "1", "pair",
       "uuid:=" + std::string(5000, '[') + std::string(5000, ']')},
      {"--user"},
      {"--module", "/nonexistent.so", "A", "1", "m"},
      // Text that is not UTF-8, as bytes or as a JSON escape.
      {"WEXO.Core.PersonalNotification.Settings", "1", "get", "package=q\xC3("},
      {"WEXO.Core.PersonalNotification.Settings", "1", "get", "package=\xED\xA0\x80"},
      {"--user", "al\xFFice", "WEXO.Core.PersonalNotification.Settings", "1", "get",
       "package=qor"},
      {"WEXO.Core.PersonalNotification.Settings", "1", "get", "package:=\"\\udc00\""},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {Cli(), "call"};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    const pn_test::RunResult run = pn_test::Run(argv);
    EXPECT_EQ(run.status, 2);
    // Nothing may reach stdout, where a caller expects an answer in JSON.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("wexo-webapi:"));
  }
}

// setpriv gives up root for alice before it starts the host. The request names admin, but the ids
// of the calling process decide.
TEST(CommandLineHost, OnlyRootMayCall) {
  const pn_test::RunResult run =
      pn_test::Run({"/usr/bin/setpriv", "--reuid=alice", "--regid=alice", "--clear-groups", Cli(),
                    "call", "--user", "admin", "WEXO.Core.PersonalNotification.iOS", "1", "pair"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("only root"));
}

// Help that was asked for is a normal result: it goes to stdout with status 0 and leaves stderr
// empty, in each spelling and for a single command too.
TEST(CommandLineHost, HelpNamesEveryCommandAndOptionAndExits0) {
  const std::vector<const char*> everything = {
      "call",           "serve",           "methods",           "--user",
      "--module",       "--listen",        "--http-user",       "--session-idle",
      "--request-timeout", "--max-connections", "--version", "sandbox/wexo-sandbox"};
  struct Case {
    std::vector<std::string> args;
    std::vector<const char*> names;
  } const cases[] = {
      {{"help"}, everything},
      {{"--help"}, everything},
      {{"-h"}, everything},
      {{"call", "--help"}, {"--user", "--module", "name:=json"}},
      {{"serve", "-h"},
       {"--listen", "--module", "--http-user", "--allow-host", "--workers", "--call-timeout",
        "--session-idle", "--sessions-per-user", "--head-timeout", "--request-timeout",
        "--max-connections", "--max-per-address"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Cli()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    const pn_test::RunResult run = pn_test::Run(argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, ::testing::StartsWith("usage:"));
    for (const char* name : c.names) EXPECT_THAT(run.out, HasSubstr(name));
  }
  const pn_test::RunResult version = pn_test::Run({Cli(), "--version"});
  EXPECT_EQ(version.status, 0);
  // MatchesRegex has to match the whole text, so this also rules out extra lines.
  EXPECT_THAT(version.out, ::testing::MatchesRegex("wexo-webapi [0-9]+\\.[0-9]+\\.[0-9]+\n"));
}

// The hint follows the level of the miss: an unknown API lists the APIs, an unknown method the
// methods of that API, and an unknown version the versions that exist. The line ends in the
// expected texts make sure that a name closes its line and is not just the start of a longer one.
TEST(CommandLineHost, AMissedRequestListsWhatExists) {
  const std::string api = "WEXO.Core.PersonalNotification.";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> listed;
  } const cases[] = {
      {{api + "Nothing", "1", "get"}, {api + "Settings\n", api + "android\n", api + "iOS\n"}},
      {{api + "Settings", "1", "list"}, {"  get\n", "  set\n"}},
      {{api + "Device", "3", "list"}, {"it has: 1\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {Cli(), "call", "--user", "alice"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    const pn_test::RunResult run = pn_test::Run(argv);
    EXPECT_EQ(run.status, 2);
    for (const std::string& name : c.listed) EXPECT_THAT(run.err, HasSubstr(name));
  }
  const pn_test::RunResult methods = pn_test::Run({Cli(), "methods", api + "Settings"});
  EXPECT_EQ(methods.status, 0);
  EXPECT_THAT(methods.out, HasSubstr("Settings 1 set\n      required: email_enable, "
                                     "mobile_enable, package; optional: email_provider, "
                                     "email_recipient\n"));
}

// A parameter the method does not read, such as the misspelt pakage, brings a warning but does not
// stop the call. The warning goes to stderr, so stdout still holds the answer.
TEST(CommandLineHost, NamesAParameterTheMethodDoesNotReadAndStillSends) {
  const pn_test::RunResult unknown =
      pn_test::Run({Cli(), "call", "--user", "alice", "WEXO.Core.PersonalNotification.Settings",
                    "1", "get", "package=qor", "pakage=qor"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_THAT(unknown.out, HasSubstr(R"("success":true)"));
  EXPECT_THAT(unknown.err, HasSubstr("warning: get does not read the parameter \"pakage\""));
  // The quotes matter: they tie the check to the exact name, so a warning about package, which the
  // method does read, would be found.
  EXPECT_THAT(unknown.err, ::testing::Not(HasSubstr("\"package\"")));

  const pn_test::RunResult known =
      pn_test::Run({Cli(), "call", "--user", "alice", "WEXO.Core.PersonalNotification.Device",
                    "1", "list", "package=qor"});
  EXPECT_EQ(known.status, 0);
  EXPECT_EQ(known.err, "");
}

// The bind mount lives in the namespace made by unshare, so the real passwd file is untouched and
// the mount goes when the command ends. sh -c takes the first word after the script as $0, which
// is how the host's path gets to exec.
TEST(CommandLineHost, OutsideAnApplianceItPointsToTheSandbox) {
  // This test case's own mount namespace: a passwd file without "system".
  const pn_test::RunResult run = pn_test::Run(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "grep -v '^system:' /etc/passwd > /tmp/passwd && mount --bind /tmp/passwd /etc/passwd && "
       "exec \"$0\" call --user alice WEXO.Core.PersonalNotification.Settings 1 get package=qor",
       Cli()});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("no account \"system\""));
  EXPECT_THAT(run.err, HasSubstr("sandbox/wexo-sandbox --build build --"));
}

}  // namespace
