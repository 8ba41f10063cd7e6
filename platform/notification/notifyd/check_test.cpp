// `wexo-notifyd --check` and `--test-mail` as an administrator runs them: the real program,
// its settings in the sandbox, the sandbox's real SMTP servers (OpenSMTPD, and a submission
// server that wants STARTTLS and a login).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_server.h"
#include "pn_test.h"

namespace {

constexpr char kSettings[] = "/usr/wexo/etc/notification/check.conf";
constexpr char kPass[] = "/usr/wexo/etc/notification/relay.pass";
constexpr char kCa[] = "/usr/wexo/etc/notification/relay-ca.pem";
constexpr char kPassword[] = "c0rrect horse";
// The retention file of older appliances, still read.
constexpr char kOldRetention[] = "/usr/wexo/etc/notification.conf";

pn_test::RunResult Notifyd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {pn_test::BuildDir() + "/bin/wexo-notifyd", "--settings",
                                   kSettings};
  argv.insert(argv.end(), args.begin(), args.end());
  return pn_test::Run(argv);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// A relay entry of the settings; `login` for the submission server.
std::string Relay(int port, bool login = false) {
  std::string relay = R"({"host": "127.0.0.1", "port": )" + std::to_string(port) +
                      R"(, "sender": "appliance@example.org")";
  if (login) {
    relay += R"(, "security": "starttls", "login": "appliance", "password_file": ")" +
             std::string(kPass) + R"(", "ca_file": ")" + kCa + "\"";
  }
  return relay + "}";
}

// Each finding is one line naming what is wrong; the settings without any pass.
TEST(NotifydCheck, SaysWhatIsWrongOneLineEach) {
  pn_test::MailServer mail(2525);
  pn_test::SubmissionServer submission(2587, "appliance", kPassword);
  // Read as "system", as the process reads it.
  pn_test::WriteFile(kCa, pn_test::ReadFile(submission.CaFile()), "system", 0644);
  struct Case {
    const char* name;
    std::string settings;
    std::string password;
    int mode;
    std::vector<std::string> findings;  // each a part of its line
    std::string oldRetention = "";      // the older key/value file's content
  };
  const Case cases[] = {
      {"relays that take mail and the login", R"({"mail": {"relays": {"local": )" + Relay(2525) +
           R"(, "sub": )" + Relay(2587, true) + R"(}, "default_relay": "local"}})",
       kPassword, 0600, {}},
      {"no mail member: localhost:25, where nothing listens",
       "{}", kPassword, 0600, {"relay \"default\" (localhost:25): Couldn't connect to server"}},
      {"a default relay that names none",
       R"({"mail": {"relays": {"local": )" + Relay(2525) + R"(}, "default_relay": "other"}})",
       kPassword, 0600, {"mail.default_relay \"other\" names no relay of mail.relays"}},
      {"a password file that others may read",
       R"({"mail": {"relays": {"sub": )" + Relay(2587, true) + "}}}", kPassword, 0644,
       {"relay \"sub\" (127.0.0.1:2587): the password file " + std::string(kPass) +
        " must be readable by root and \"system\" only"}},
      {"a relay that cannot be reached and one that refuses the login",
       R"({"mail": {"relays": {"down": )" + Relay(2599) + R"(, "sub": )" + Relay(2587, true) +
           R"(}, "default_relay": "sub"}})",
       "wrong horse", 0600,
       {"relay \"down\" (127.0.0.1:2599): Couldn't connect to server",
        "relay \"sub\" (127.0.0.1:2587): Login denied (the relay said: 535"}},
      {"settings that do not read", "{\"mail\": ", kPassword, 0600, {kSettings}},
      {"a retention out of range",
       R"({"event_keep_days": 0, "mail": {"relays": {"local": )" + Relay(2525) + "}}}",
       kPassword, 0600, {std::string(kSettings) + ": \"event_keep_days\" must be an integer"}},
      {"a value of the older retention file that is not taken",
       R"({"mail": {"relays": {"local": )" + Relay(2525) + "}}}", kPassword, 0600,
       {std::string(kOldRetention) + ": event_keep_count \"lots\" is not a whole number"},
       "event_keep_count=\"lots\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pn_test::WriteFile(kSettings, c.settings);
    pn_test::WriteFile(kPass, c.password + "\n", "system", c.mode);
    pn_test::WriteFile(kOldRetention, c.oldRetention);
    const pn_test::RunResult run = Notifyd({"--check"});
    EXPECT_EQ(c.findings.empty() ? 0 : 1, run.status) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(c.findings.size(), lines.size()) << run.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(std::string::npos, lines[i].find(c.findings[i])) << lines[i];
      EXPECT_EQ(std::string::npos, lines[i].find(kPassword)) << lines[i];
    }
  }
}

// A test mail prints the relay's own last reply line: its acceptance, or its refusal of the
// login, which sends nothing.
TEST(NotifydCheck, ATestMailPrintsTheRelaysReply) {
  pn_test::SubmissionServer submission(2587, "appliance", kPassword);
  pn_test::WriteFile(kCa, pn_test::ReadFile(submission.CaFile()), "system", 0644);
  pn_test::WriteFile(kSettings, R"({"mail": {"relays": {"sub": )" + Relay(2587, true) + "}}}");
  struct Case {
    const char* password;
    int status;
    const char* reply;  // how its line starts
    size_t delivered;
  };
  const Case cases[] = {{kPassword, 0, "250 ", 1}, {"wrong horse", 1, "535 ", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    pn_test::WriteFile(kPass, std::string(c.password) + "\n", "system", 0600);
    const pn_test::RunResult run = Notifyd({"--test-mail", "sub", "admin@example.org"});
    EXPECT_EQ(c.status, run.status) << run.out << run.err;
    ASSERT_EQ(1u, Lines(run.out).size()) << run.out;
    EXPECT_EQ(0u, run.out.rfind(c.reply, 0)) << run.out;
    EXPECT_EQ(c.delivered, submission.Delivered().size()) << submission.Log();
  }
}

}  // namespace
