// Calls of the modules' APIs: JSON and form bodies, the host's codes for what no module answers,
// the packages, and the runner and worker processes behind the calls.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "echo_host_fixture.h"
#include "pn_test.h"

namespace http_test {
namespace {

TEST_F(HttpTest, AJsonBodyAndAFormBodyGiveTheSameAnswer) {
  const Credentials alice = Login("alice");
  const Answer json = Call(App(alice), kEcho, "echo",
                           J(R"({"package": "qor", "count": 3, "flag": true, "text": "a b&c",
                                 "obj": {"a": [1, "x"]}, "list": ["1", 2]})"));
  // Form values all travel as text, so the host has to read "3", "true", the object and the array
  // as JSON to match the typed JSON body above. The space and the & in "a b&c" check that escaping
  // survives the trip.
  const Answer form = PostForm("/webapi/entry",
                               {{"api", kEcho},
                                {"version", "1"},
                                {"method", "echo"},
                                {"package", "qor"},
                                {"count", "3"},
                                {"flag", "true"},
                                {"text", "a b&c"},
                                {"obj", R"({"a": [1, "x"]})"},
                                {"list", R"(["1", 2])"}},
                               App(alice));
  // Two identical failures would also compare equal, so the JSON call must have succeeded before
  // the bodies are compared.
  ASSERT_TRUE(json.Success()) << json.body;
  EXPECT_EQ(form.body, json.body);
  // Text keeps the JSON quotes, so 3 without quotes shows that a number came back and not the
  // string "3"; the text value below does carry them.
  EXPECT_EQ(Text(json.json["data"]["params"]["count"]), "3");
  EXPECT_EQ(Text(json.json["data"]["params"]["text"]), "\"a b&c\"");

  // A form value that is JSON text of a string is that string; one that is no JSON is itself.
  const Answer quoted = PostForm(
      "/webapi/entry",
      {{"api", kEcho}, {"version", "1"}, {"method", "echo"}, {"package", "\"qor\""}, {"text", "{x"}},
      App(alice));
  // The quotes around "qor" are consumed as JSON, while {x opens like an object but does not parse
  // and stays as typed. The fields api, version and method steer the call and are not handed on as
  // parameters.
  EXPECT_EQ(Text(quoted.json["data"]["params"]), R"({"package":"qor","text":"{x"})");

  // The real module, both ways.
  const Answer moduleJson = Call(App(alice), kIos, "pair", J(R"({"token": "t"})"));
  const Answer moduleForm = PostForm(
      "/webapi/entry", {{"api", kIos}, {"version", "1"}, {"method", "pair"}, {"token", "t"}},
      App(alice));
  // Equal bodies alone would also pass if neither call had found the API (102), so the code is
  // pinned to 101 first.
  EXPECT_EQ(moduleJson.Code(), 101) << moduleJson.body;
  EXPECT_EQ(moduleForm.body, moduleJson.body);
}

TEST_F(HttpTest, UnknownApiMethodAndVersionGetTheHostCodes) {
  const Credentials bob = Login("bob");
  // Apart from the API, version or method at fault, a case is well formed. A missing field gets
  // the same code as an unknown value: no api gives 102, no method 103, no version 104. "Version
  // as text" asks for an unknown method on purpose: 103 instead of 104 shows that "1" was accepted
  // as version 1 and the method was looked at next.
  struct Case {
    const char* what;
    std::string body;
    std::string type;
    int code;
  } cases[] = {
      {"unknown API", R"({"api":"No.Such","version":1,"method":"echo"})", "application/json", 102},
      {"API without method", R"({"api":"Test.Echo","version":1,"method":"nope"})",
       "application/json", 103},
      {"other version", R"({"api":"Test.Echo","version":2,"method":"echo"})", "application/json",
       104},
      {"module: unknown method", R"({"api":"WEXO.Core.PersonalNotification.iOS","version":1,)"
                                 R"("method":"nope"})", "application/json", 103},
      {"module: other version", R"({"api":"WEXO.Core.PersonalNotification.iOS","version":2,)"
                                R"("method":"pair"})", "application/json", 104},
      {"version as text", R"({"api":"Test.Echo","version":"1","method":"nope"})",
       "application/json", 103},
      {"no api", R"({"version":1,"method":"echo"})", "application/json", 102},
      {"no method", R"({"api":"Test.Echo","version":1})", "application/json", 103},
      {"no version", R"({"api":"Test.Echo","method":"echo"})", "application/json", 104},
      {"form: other version", "api=Test.Echo&version=7&method=echo",
       "application/x-www-form-urlencoded", 104},
      {"form: version no number", "api=Test.Echo&version=one&method=echo",
       "application/x-www-form-urlencoded", 104},
      {"form: unknown API", "api=Nope&version=1&method=echo", "application/x-www-form-urlencoded",
       102},
  };
  for (const Case& c : cases) {
    const Answer answer = Send(bhttp::verb::post, "/webapi/entry", c.body, c.type, App(bob));
    // An error code of a call travels in the body under HTTP 200, unlike the unreadable requests
    // further down, which get 400.
    EXPECT_EQ(answer.status, 200) << c.what;
    EXPECT_EQ(Text(answer.json), R"({"error":{"code":)" + std::to_string(c.code) +
                                     R"(},"success":false})")
        << c.what;
  }
  // These cannot be read as a call at all: broken JSON, a body or params that is an array where an
  // object is needed, a bad percent escape, and a content type that is neither JSON nor form.
  for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
           {"{broken", "application/json"},
           {"[1]", "application/json"},
           {R"({"api":"Test.Echo","version":1,"method":"echo","params":[1]})", "application/json"},
           {"api=%zz", "application/x-www-form-urlencoded"},
           {"api=Test.Echo", "text/plain"}}) {
    const Answer answer = Send(bhttp::verb::post, "/webapi/entry", body, type, App(bob));
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.Code(), 100) << body;
  }
  // None of the requests naming Test.Echo got as far as its handler, so a refusal has no side
  // effect there.
  EXPECT_EQ(HandlerCalls(bob), 0);
}

TEST_F(HttpTest, PackagesComeFromTheInfoFilesOfPackageDirectories) {
  // Just the outer pair of quotes delimits the value, so the inner ones belong to the name: Zeta
  // "Z".
  pn_test::WriteFile("/var/packages/Zeta/INFO", "package=\"Zeta\"\ndisplayname=\"Zeta \"Z\"\"\n");
  // With neither a package nor a displayname line, the directory's name serves as both id and
  // name, giving Bare=Bare.
  pn_test::WriteFile("/var/packages/Bare/INFO", "version=\"1\"\n");
  pn_test::WriteFile("/var/packages/NotADir", "displayname=\"x\"\n");
  pn_test::WriteFile("/var/packages/.hidden/INFO", "displayname=\"Hidden\"\n");
  ::mkdir("/var/packages/NoInfo", 0755);
  // A link to a package directory must not list that package a second time.
  ASSERT_EQ(::symlink("/var/packages/MediaShelf", "/var/packages/Link"), 0);
  const Answer answer =
      Send(bhttp::verb::get, "/webapi/packages", "", "", App(Login("bob")));
  std::vector<std::string> seen;
  for (const Json::Value& package : answer.json["data"]["packages"]) {
    seen.push_back(package["id"].asString() + "=" + package["name"].asString());
  }
  // ElementsAre checks order and completeness: qor leads, the others follow alphabetically, and
  // the plain file, the hidden directory, the one without INFO and the link are absent.
  EXPECT_THAT(seen, ::testing::ElementsAre("qor=Qorbox", "BackupCenter=Backup Center",
                                           "Bare=Bare", "MediaShelf=Media Shelf", "NoUi=No UI",
                                           "Zeta=Zeta \"Z\""));
}

TEST_F(HttpTest, ARunnerThatDiesIsRestartedAndItsRequestAnswered100) {
  const Credentials alice = Login("alice");
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
  // The count lives in the worker process, so this 1 is the baseline that makes the 0 after the
  // crash proof of a new process.
  EXPECT_EQ(HandlerCalls(alice), 1);
  const Answer crash = Call(App(alice), kEcho, "crash");
  EXPECT_EQ(Text(crash.json), R"({"error":{"code":100},"success":false})");
  // A new worker: its count starts again, sessions and logins still work.
  EXPECT_EQ(HandlerCalls(alice), 0);
  // Alice's SID dates from before the crash, so her session outlived the worker; bob's login below
  // is a fresh one.
  EXPECT_TRUE(Call(App(alice), kEcho, "echo").Success());
  EXPECT_EQ(Call(App(Login("bob")), kEcho, "echo").json["data"]["user"], "bob");
}

// Reads the kernel's list of children, which covers those started by the main thread of `pid`, not
// by its other threads. If the process is gone the file does not open and the result is empty.
std::vector<pid_t> Children(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
  std::vector<pid_t> children;
  pid_t child;
  while (file >> child) children.push_back(child);
  return children;
}

TEST_F(HttpTest, TheHttpProcessHoldsNoRootAndTheRunnerRestsAsSystem) {
  const Credentials alice = Login("alice");
  // An answered call guarantees that the runner and a worker are up before their processes are
  // inspected.
  ASSERT_TRUE(Call(App(alice), kEcho, "echo").Success());
  const std::string nobody = std::to_string(pn_test::Uid("nobody"));
  const std::string nogroup = std::to_string(pn_test::Gid("nobody"));
  const auto http = Status(serverPid_);
  // The four ids are real, effective, saved and filesystem. All must be nobody, since a saved id
  // of 0 would let the process switch back to root.
  EXPECT_EQ(http.at("Uid"), nobody + " " + nobody + " " + nobody + " " + nobody);
  EXPECT_EQ(http.at("Gid"), nogroup + " " + nogroup + " " + nogroup + " " + nogroup);
  EXPECT_EQ(http.at("Groups"), "");
  EXPECT_EQ(http.at("CapPrm"), "0000000000000000");
  // With this flag set, executing a setuid program cannot raise privileges either.
  EXPECT_EQ(http.at("NoNewPrivs"), "1");

  const std::vector<pid_t> runners = Children(serverPid_);
  // The process tree is server, runner, worker. The sizes are asserted because element 0 is read
  // next.
  ASSERT_EQ(runners.size(), 1u);
  const std::vector<pid_t> workers = Children(runners[0]);
  ASSERT_EQ(workers.size(), 1u);
  const std::string system = std::to_string(pn_test::Uid("system"));
  // Real and saved ids stay 0 while the effective and filesystem ids are system: the process works
  // without root's rights between uses but can take them back through the saved id.
  EXPECT_EQ(Status(workers[0]).at("Uid"), "0 " + system + " 0 " + system);
}

}  // namespace
}  // namespace http_test
