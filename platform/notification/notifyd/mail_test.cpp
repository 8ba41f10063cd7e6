// The mail channel against a real SMTP server in the sandbox: what arrives, what no value can
// smuggle into the headers or the recipients, and how many mails a burst may send.
#include "notification/notifyd/mail.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/render.h"
#include "tests/support/mail_server.h"
#include "tests/support/pn_test.h"

namespace {

using wexo::notifyd::Channel;
using wexo::notifyd::Delivery;
using wexo::notifyd::MakeMailChannel;
using wexo::notifyd::Outcome;
using wexo::notifyd::Result;

// Takes a header that must occur exactly once. A count other than one fails the test but does not
// stop it, since gtest's ASSERT macros work only in functions returning void; with no value the
// empty string keeps the access in bounds.
std::string Single(const std::vector<std::string>& values) {
  EXPECT_EQ(1u, values.size());
  return values.empty() ? std::string() : values[0];
}

// One relay named "test" and no "default_relay", so ParseMailSettings makes it the default.
// Without a "security" key the session is in plain text; tests that need more add keys under
// relays.test.
Json::Value Settings(int port) {
  return pn_test::J(R"({"relays": {"test": {"host": "127.0.0.1", "port": )" +
                    std::to_string(port) + R"(, "sender": "notify@appliance.test"}}})");
}

// The null second argument leaves the shared timeouts at their defaults. A failure shows the
// parser's error, but the null pointer is still returned, so a caller that wants to stop must
// assert on it.
std::unique_ptr<Channel> Make(const Json::Value& section) {
  std::string error;
  std::unique_ptr<Channel> channel = MakeMailChannel(section, Json::Value(), &error);
  EXPECT_NE(nullptr, channel) << error;
  return channel;
}

Delivery MailTo(const std::string& recipient, const std::string& title, const std::string& text,
                int64_t id = 1) {
  Delivery delivery;
  delivery.id = id;
  delivery.eventId = 100 + id;
  delivery.key = std::to_string(id) + "." + std::to_string(100 + id) + ".pn@appliance.test";
  delivery.channel = "mail";
  delivery.user = "alice";
  delivery.recipient = recipient;
  delivery.title = title;
  delivery.text = text;
  return delivery;
}

TEST(MailChannel, DeliversTheRenderedMessageInTheUsersLanguage) {
  pn_test::MailServer server;
  // The language comes from the user's own settings file, so it has to be there before the event
  // is rendered.
  pn_test::WriteFile("/usr/wexo/etc/preference/alice/usersettings",
                     R"({"Personal": {"lang": "ger"}})", "alice", 0600);
  // The event is fired and logged for real, so the mail is checked against what the renderer makes
  // of a stored event and not against a text made up here.
  ASSERT_TRUE(pn_test::Module::Get()
                  .Call("alice", "Event", "fire",
                        pn_test::J(R"({"package": "BackupCenter", "tag": "BackupFailed",
                                       "extra_info": {"TASK": "Nächtlich", "REASON": "voll"}})"))
                  .success);
  WEXO_NEVENT* head = nullptr;
  // Exactly one event must be logged; with none, head could not be read below.
  ASSERT_EQ(1, WEXONeventLogList("alice", "BackupCenter", &head));
  // The event is built from the list's head before the list is freed; head must not be used after
  // that.
  wexo::notification::LoggedEvent event{head->id, head->sent_time, head->user, head->package,
                                        head->tag, std::string(head->extra_data), head->message};
  WEXONEventListFree(&head);
  const wexo::notification::Notification rendered =
      wexo::notification::Renderer("alice").Render(event);

  Delivery delivery = MailTo("alice@example.org", rendered.title, rendered.message, 7);
  // MailTo sets no level, so it is carried over by hand; the priority headers at the end of this
  // test depend on it.
  delivery.level = rendered.level;
  const Result result = Make(Settings(server.Port()))->Send(delivery);
  ASSERT_EQ(Outcome::kOk, result.outcome) << result.detail << server.Log();

  const std::vector<std::string> mails = server.Delivered();
  ASSERT_EQ(1u, mails.size());
  const std::string& mail = mails[0];
  EXPECT_EQ("Sicherung fehlgeschlagen", pn_test::DecodeHeader(Single(pn_test::HeaderValues(mail, "Subject"))));
  // The body is compared byte for byte. BuildMessage turns a bare line feed into CRLF, so this
  // holds only while the rendered message has none.
  EXPECT_EQ(rendered.message, pn_test::DecodeBase64(pn_test::Body(mail)));
  // Found at position 0, so the message must begin with the German text and not merely contain it.
  EXPECT_EQ(0u, rendered.message.find("Sicherungsaufgabe Nächtlich auf "));
  // Delivered-To and Return-Path are not written by BuildMessage. They show the recipient and
  // sender of the SMTP envelope, while To and From show the headers.
  EXPECT_EQ("alice@example.org", Single(pn_test::HeaderValues(mail, "Delivered-To")));
  EXPECT_EQ("<alice@example.org>", Single(pn_test::HeaderValues(mail, "To")));
  EXPECT_EQ("<notify@appliance.test>", Single(pn_test::HeaderValues(mail, "From")));
  EXPECT_EQ("<7.107.pn@appliance.test>", Single(pn_test::HeaderValues(mail, "Message-ID")));
  EXPECT_EQ("<notify@appliance.test>", Single(pn_test::HeaderValues(mail, "Return-Path")));
  EXPECT_EQ(1u, pn_test::HeaderValues(mail, "Date").size());
  // A failed backup is an "Important" category: the mail client shows it so.
  EXPECT_EQ("high", Single(pn_test::HeaderValues(mail, "Importance")));
  EXPECT_EQ("1 (Highest)", Single(pn_test::HeaderValues(mail, "X-Priority")));
}

// Each level's priority headers; a level the mail client has no word for is normal.
TEST(MailChannel, TheCategorysLevelSetsThePriorityHeaders) {
  pn_test::MailServer server;
  std::unique_ptr<Channel> channel = Make(Settings(server.Port()));
  // "Warning" and the empty level are the two that must end up as normal.
  const struct {
    const char* level;
    const char* importance;
    const char* xPriority;
  } cases[] = {{"Important", "high", "1 (Highest)"},
               {"Critical", "high", "1 (Highest)"},
               {"Warning", "normal", "3 (Normal)"},
               {"", "normal", "3 (Normal)"},
               {"Information", "low", "5 (Lowest)"}};
  int id = 0;
  for (const auto& c : cases) {
    // The ids run from 1 to 5, so each case has its own Message-ID.
    Delivery delivery = MailTo("alice@example.org", "t", "m", ++id);
    delivery.level = c.level;
    ASSERT_EQ(Outcome::kOk, channel->Send(delivery).outcome);
  }
  // Indexed by Message-ID, so that the checks do not depend on the order in which the server lists
  // its mails.
  std::map<std::string, std::string> byId;
  for (const std::string& mail : server.Delivered()) {
    byId[Single(pn_test::HeaderValues(mail, "Message-ID"))] = mail;
  }
  id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ++id;
    const std::string& mail =
        byId["<" + std::to_string(id) + "." + std::to_string(100 + id) + ".pn@appliance.test>"];
    EXPECT_EQ(c.importance, Single(pn_test::HeaderValues(mail, "Importance")));
    EXPECT_EQ(c.xPriority, Single(pn_test::HeaderValues(mail, "X-Priority")));
  }
}

// Puts line ends, brackets and SMTP commands into the fields of a delivery. Fields that choose
// where a mail goes must make the send fail; a title, text or key must still be delivered, with
// the hostile part made harmless.
TEST(MailChannel, NoValueAddsAHeaderOrARecipient) {
  pn_test::MailServer server;
  std::unique_ptr<Channel> channel = Make(Settings(server.Port()));
  // If it were copied into a header as it is, the leading CRLF would end that header and the rest
  // would become two new ones.
  const std::string smuggled = "\r\nBcc: evil@example.org\r\nX-Evil: 1";
  const std::string kLongTitle =
      "Sicherung über Nacht fehlgeschlagen: Datenträger „Archiv“ ist voll – bitte prüfen 😀";
  // The lone dot would end the DATA phase if the body were sent raw, and what follows would be
  // read as commands for a second mail. In base64 no line of the body can be a dot.
  const std::string smtp = "\r\n.\r\nMAIL FROM:<x@example.org>\r\nRCPT TO:<evil@example.org>\r\n"
                           "DATA\r\nSubject: evil\r\n\r\nevil\r\n.\r\n";
  struct Case {
    const char* name;
    Delivery delivery;
    // False means the channel must answer kFailed and nothing may reach the server.
    bool delivered;
  };
  Delivery provider = MailTo("alice@example.org", "t", "m");
  provider.provider = "test" + smuggled;
  // The '>' closes the bracket of the Message-ID early, and the CRLF after it tries to start a new
  // header.
  Delivery key = MailTo("alice@example.org", "t", "m", 3);
  key.key = "3.103.pn@appliance.test>" + smuggled;
  // The five bad recipients all break IsPlainAddress, through a space, a comma, a bracket, a line
  // end or a second '@'. The five delivered cases use the ids 1 to 5 once each, so that byId below
  // can tell their mails apart; the refused ones may repeat an id, since they never arrive.
  const std::vector<Case> cases = {
      {"recipient with a header", MailTo("alice@example.org" + smuggled, "t", "m"), false},
      {"two recipients", MailTo("alice@example.org, evil@example.org", "t", "m"), false},
      {"recipient closing its bracket",
       MailTo("alice@example.org>\r\nRCPT TO:<evil@example.org", "t", "m"), false},
      {"recipient in brackets", MailTo("<evil@example.org>", "t", "m"), false},
      {"recipient with a name", MailTo("Alice <alice@example.org>", "t", "m"), false},
      {"provider with a header", provider, false},
      {"subject with a header", MailTo("alice@example.org", "Hi" + smuggled, "m", 1), true},
      {"subject with an encoded word", MailTo("alice@example.org", "=?UTF-8?B?QmNjOg==?=", "m", 2),
       true},
      {"message id with a header", key, true},
      {"subject of UTF-8 beyond a line", MailTo("alice@example.org", kLongTitle, "m", 5), true},
      {"message with an SMTP dialogue", MailTo("alice@example.org", "t", "body" + smtp, 4), true},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = channel->Send(c.delivery);
    EXPECT_EQ(c.delivered ? Outcome::kOk : Outcome::kFailed, result.outcome) << result.detail;
    if (c.delivered) ++expected;
  }

  const std::vector<std::string> mails = server.Delivered();
  // Five mails are due. More would mean that the dialogue in the body started a mail of its own,
  // or that a refused case got out.
  ASSERT_EQ(expected, mails.size()) << server.Log();
  // Return-Path, Delivered-To and Received are not in BuildMessage's output and are allowed as the
  // server's additions. A header newly written by BuildMessage has to be added here too.
  const std::set<std::string> allowed = {
      "Return-Path", "Delivered-To", "Received",     "Date",
      "From",        "To",           "Subject",      "Message-ID",
      "MIME-Version", "Content-Type", "Content-Transfer-Encoding", "Auto-Submitted",
      "Importance",   "X-Priority"};
  for (const std::string& mail : mails) {
    SCOPED_TRACE(mail);
    EXPECT_EQ("alice@example.org", Single(pn_test::HeaderValues(mail, "Delivered-To")));
    for (const std::string& name : pn_test::HeaderNames(mail)) EXPECT_EQ(1u, allowed.count(name)) << name;
    // The list above checks names only, so a second To or Subject would pass it; the count catches
    // that.
    for (const char* once : {"From", "To", "Subject", "Message-ID", "Date"}) {
      EXPECT_EQ(1u, pn_test::HeaderValues(mail, once).size()) << once;
    }
  }
  std::map<std::string, std::string> byId;
  for (const std::string& mail : mails) byId[Single(pn_test::HeaderValues(mail, "Message-ID"))] = mail;
  // OneLine puts one space for the CR and one for the LF, hence the two spaces before "Bcc" and
  // "X-Evil".
  EXPECT_EQ("Hi  Bcc: evil@example.org  X-Evil: 1",
            pn_test::DecodeHeader(Single(pn_test::HeaderValues(byId["<1.101.pn@appliance.test>"], "Subject"))));
  // The title looks like an encoded word, and a mail client would decode it. EncodeHeader
  // therefore encodes it once more on account of its "=?", and decoding once gives back the title
  // as typed.
  EXPECT_EQ("=?UTF-8?B?QmNjOg==?=",
            pn_test::DecodeHeader(Single(pn_test::HeaderValues(byId["<2.102.pn@appliance.test>"], "Subject"))));
  // A key that cannot stand inside the brackets is not copied: the two numbers stay and the domain
  // becomes localhost.
  EXPECT_EQ(1u, byId.count("<3.103.pn@localhost>"));
  const std::string& utf8 = byId["<5.105.pn@appliance.test>"];
  // The title has characters of two, three and four bytes. CharsThatFit cuts between characters,
  // so each encoded word can be decoded on its own.
  EXPECT_EQ(kLongTitle, pn_test::DecodeHeader(Single(pn_test::HeaderValues(utf8, "Subject"))));
  // Folded into lines that stay short.
  const std::string header = utf8.substr(utf8.find("Subject:"), utf8.find("Message-ID:") - utf8.find("Subject:"));
  // The header text ends where Message-ID starts, since BuildMessage writes that directly after
  // the subject. An encoded word has at most 12 + 60 = 72 characters, so the first line, with
  // "Subject: " in front, has at most 81 and stays under the limit of 90.
  for (size_t from = 0, end; (end = header.find("\r\n", from)) != std::string::npos; from = end + 2) {
    EXPECT_LE(end - from, 90u);
  }
  // The body keeps the text, its line ends made CRLF.
  EXPECT_EQ("body\r\n.\r\nMAIL FROM:<x@example.org>\r\nRCPT TO:<evil@example.org>\r\nDATA\r\n"
            "Subject: evil\r\n\r\nevil\r\n.\r\n",
            pn_test::DecodeBase64(pn_test::Body(byId["<4.104.pn@appliance.test>"])));
}

// Twenty mails for one user against sixteen tokens: the first sixteen go out, and the other four
// are answered with kGather and a time to wait.
TEST(MailChannel, ABurstSendsNoMoreThanTheLimitAllows) {
  pn_test::MailServer server;
  std::unique_ptr<Channel> channel = Make(Settings(server.Port()));  // default: 16 at once
  int sent = 0;
  int heldBack = 0;
  // Each mail has its own id and counts as a new one, unlike the retry further down.
  for (int i = 1; i <= 20; ++i) {
    const Result result = channel->Send(MailTo("alice@example.org", "t", "m", i));
    (result.outcome == Outcome::kOk ? sent : heldBack) += 1;
    // A token takes an hour to come back, and the clock runs from when the bucket was first used.
    // The wait is therefore a little under 3600 seconds; the lower bound leaves 100 seconds for a
    // slow test run.
    if (result.outcome != Outcome::kOk) {
      // Gathered for the digest that the next token sends, an hour's refill away at most.
      EXPECT_EQ(Outcome::kGather, result.outcome);
      EXPECT_NE(std::string::npos, result.detail.find("rate limit"));
      EXPECT_GT(result.retryAfterSeconds, 3500);
      EXPECT_LE(result.retryAfterSeconds, 3600);
    }
  }
  EXPECT_EQ(16, sent);
  EXPECT_EQ(4, heldBack);
  // A retry of a delivery that took its token is no new mail; another user has a bucket of
  // their own.
  Delivery retry = MailTo("alice@example.org", "t", "m", 5);
  // Id 5 was among the sixteen that were sent, so its token is already paid. With the bucket
  // empty, this send can succeed only if a second attempt takes no new token.
  retry.attempt = 2;
  EXPECT_EQ(Outcome::kOk, channel->Send(retry).outcome);
  Delivery bob = MailTo("bob@example.org", "t", "m", 21);
  // The bucket goes by user and not by recipient, so the user is what has to change here.
  bob.user = "bob";
  EXPECT_EQ(Outcome::kOk, channel->Send(bob).outcome);
  // Sixteen from the burst, one retry and one for bob; the four held back must not be among them.
  EXPECT_EQ(18u, server.Delivered().size());
}

// The time is passed to Take, so hours can go by without waiting.
TEST(MailRateLimit, RefillsOneTokenPerPeriodUpToTheBurst) {
  wexo::notifyd::MailRateLimit limit(2, 3600);
  const auto start = wexo::notifyd::MailRateLimit::Clock::now();
  // The two tokens of the burst go at the same instant. After 59 minutes no token is back yet;
  // after 61 there is one, which is taken, so the call at 62 minutes fails. The refused call at 59
  // minutes must not start the hour anew.
  EXPECT_TRUE(limit.Take("alice", start));
  EXPECT_TRUE(limit.Take("alice", start));
  EXPECT_FALSE(limit.Take("alice", start + std::chrono::minutes(59)));
  EXPECT_TRUE(limit.Take("alice", start + std::chrono::minutes(61)));
  EXPECT_FALSE(limit.Take("alice", start + std::chrono::minutes(62)));
  // A long quiet time gives the burst back, not more.
  const auto later = start + std::chrono::hours(100);
  // Nearly a hundred hours would earn nearly a hundred tokens, but the bucket holds two, so the
  // third call fails.
  EXPECT_TRUE(limit.Take("alice", later));
  EXPECT_TRUE(limit.Take("alice", later));
  EXPECT_FALSE(limit.Take("alice", later));
}

// A relay set to use TLS must deliver over TLS or not at all. Both failures are expected as kRetry
// and not kFailed, so the mail is not given up.
TEST(MailChannel, TlsIsUsedAsSetAndNeverFallsBackToPlainText) {
  // Two listeners: 2525 takes plain SMTP and 2465 is the one reached with "tls".
  pn_test::MailServer server(2525, 2465);
  auto relay = [&](const std::string& security, int port, const std::string& caFile) {
    Json::Value section = Settings(port);
    section["relays"]["test"]["security"] = security;
    // Without a "ca_file" the test server's certificate has no CA behind it that the client knows,
    // which is what the second case needs.
    if (!caFile.empty()) section["relays"]["test"]["ca_file"] = caFile;
    return Make(section);
  };
  struct Case {
    const char* name;
    std::unique_ptr<Channel> channel;
    Outcome outcome;
  };
  // A plain array and not a vector, because an initializer list would have to copy the unique_ptr
  // in each case.
  Case cases[] = {
      {"TLS with the relay's CA", relay("tls", 2465, server.CaFile()), Outcome::kOk},
      {"TLS with a certificate no CA vouches for", relay("tls", 2465, ""), Outcome::kRetry},
      // The server offers no STARTTLS: nothing may go out in plain text.
      {"STARTTLS that the relay does not offer", relay("starttls", 2525, server.CaFile()),
       Outcome::kRetry},
  };
  int id = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = c.channel->Send(MailTo("alice@example.org", "t", "m", id++));
    EXPECT_EQ(c.outcome, result.outcome) << result.detail;
  }
  const std::vector<std::string> mails = server.Delivered();
  // The outcomes alone would not show a mail that was sent in plain text and then reported as
  // failed, so the server must hold exactly the first one.
  ASSERT_EQ(1u, mails.size()) << server.Log();
  EXPECT_EQ("<1.101.pn@appliance.test>", Single(pn_test::HeaderValues(mails[0], "Message-ID")));
}

// A submission server that takes mail only after STARTTLS and a login: the relay's login is
// used inside TLS, a wrong password is a refusal for good, and a certificate no CA vouches
// for gets neither the password nor the mail.
TEST(MailChannel, StartTlsAndLoginReachASubmissionServer) {
  const char* const kPass = "/usr/wexo/etc/notification/relay.pass";
  pn_test::SubmissionServer server(2587, "appliance", "c0rrect horse");
  auto relay = [&](const std::string& password, const std::string& caFile) {
    // Written again for each case at the same path. The newline is there because a password file
    // usually ends with one, and ReadPasswordFile strips it. Owner "system" and mode 0600 satisfy
    // its ownership rule.
    pn_test::WriteFile(kPass, password + "\n", "system", 0600);
    Json::Value section = Settings(2587);
    section["relays"]["test"]["security"] = "starttls";
    section["relays"]["test"]["login"] = "appliance";
    section["relays"]["test"]["password_file"] = kPass;
    if (!caFile.empty()) section["relays"]["test"]["ca_file"] = caFile;
    return Make(section);  // the password is read here, once
  };
  struct Case {
    const char* name;
    std::unique_ptr<Channel> channel;
    Outcome outcome;
  };
  // All three channels are built before any of them sends, and all share one password file. This
  // works because the elements of a braced list are evaluated in order and each channel has read
  // its password before the next one overwrites the file.
  Case cases[] = {
      {"the right login", relay("c0rrect horse", server.CaFile()), Outcome::kOk},
      {"a wrong password", relay("wrong horse", server.CaFile()), Outcome::kFailed},
      {"a certificate no CA vouches for", relay("c0rrect horse", ""), Outcome::kRetry},
  };
  int id = 1;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(nullptr, c.channel);
    const Result result = c.channel->Send(MailTo("alice@example.org", "t", "m", id++));
    // A wrong password would be wrong again on the next try, so it is kFailed, while a certificate
    // problem is kRetry.
    EXPECT_EQ(c.outcome, result.outcome) << result.detail;
  }
  const std::vector<std::string> mails = server.Delivered();
  ASSERT_EQ(1u, mails.size()) << server.Log();
  // The server names the login in this header, which shows that the mail went through an
  // authenticated session.
  EXPECT_EQ("appliance", Single(pn_test::HeaderValues(mails[0], "X-Submitted-By")));
  EXPECT_EQ("<1.101.pn@appliance.test>", Single(pn_test::HeaderValues(mails[0], "Message-ID")));
  // Two logins reached the server (the third client stopped at the certificate).
  const std::string log = server.Log();
  // The first and the last place found being the same means that the line occurs exactly once. A
  // third login line would mean that the client without a CA had sent its password.
  for (const char* line : {"login accepted", "login refused"}) {
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }
}

// Mails through one relay go over one kept session, its STARTTLS and login made once; each
// mail is still a transaction of its own, with its own recipient.
TEST(MailChannel, MailsThroughOneRelayShareOneSession) {
  const char* const kPass = "/usr/wexo/etc/notification/relay.pass";
  pn_test::SubmissionServer server(2587, "appliance", "c0rrect horse");
  pn_test::WriteFile(kPass, "c0rrect horse\n", "system", 0600);
  Json::Value section = Settings(2587);
  section["relays"]["test"]["security"] = "starttls";
  section["relays"]["test"]["login"] = "appliance";
  section["relays"]["test"]["password_file"] = kPass;
  section["relays"]["test"]["ca_file"] = server.CaFile();
  // One channel for all three sends; the session is kept by the channel, so a new one per mail
  // would log in each time.
  std::unique_ptr<Channel> channel = Make(section);
  ASSERT_NE(nullptr, channel);
  for (int i = 1; i <= 3; ++i) {
    // A different recipient for each mail, so that one carried over from the mail before would
    // show in the To header.
    const std::string recipient = "user" + std::to_string(i) + "@example.org";
    const Result result = channel->Send(MailTo(recipient, "t", "m", i));
    ASSERT_EQ(Outcome::kOk, result.outcome) << result.detail << server.Log();
  }
  const std::vector<std::string> mails = server.Delivered();
  ASSERT_EQ(3u, mails.size()) << server.Log();
  // Relies on the server listing the mails in the order they were sent: mails[0] is the one to
  // user1.
  for (size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ("<user" + std::to_string(i + 1) + "@example.org>",
              Single(pn_test::HeaderValues(mails[i], "To")));
    EXPECT_EQ("appliance", Single(pn_test::HeaderValues(mails[i], "X-Submitted-By")));
  }
  const std::string log = server.Log();
  // One login for three mails. As find and rfind also agree when the text is missing, it is the
  // X-Submitted-By check above that shows there was a login.
  EXPECT_EQ(log.find("login accepted"), log.rfind("login accepted")) << log;
}

// The sandbox's server takes 100 mails a session, then refuses MAIL FROM with 452 on it: the
// mail after them goes out on a new session at once, not a try later.
TEST(MailChannel, ARelaysLimitOfMailsPerSessionCostsNoTry) {
  pn_test::MailServer server;
  Json::Value section = Settings(server.Port());
  // With the default burst of 16, the rate limit would hold back the 17th mail long before the
  // server's limit is reached.
  section["burst"] = 1000;
  std::unique_ptr<Channel> channel = Make(section);
  // Five more than a session takes, so the switch to a new session happens within the loop.
  // Asserting kOk for each mail shows that the 101st is not handed back as a retry.
  for (int i = 1; i <= 105; ++i) {
    const Result result = channel->Send(MailTo("alice@example.org", "t", "m", i));
    ASSERT_EQ(Outcome::kOk, result.outcome) << i << ": " << result.detail;
  }
  EXPECT_EQ(105u, server.Delivered().size());
}

// This test starts no server, so nothing is expected to listen on port 2599. A refused connection
// can pass, hence kRetry.
TEST(MailChannel, ARelayThatIsDownIsTriedAgainLater) {
  const Result result = Make(Settings(2599))->Send(MailTo("alice@example.org", "t", "m"));
  EXPECT_EQ(Outcome::kRetry, result.outcome) << result.detail;
}

// Each case writes the password file with its own owner, group and mode and then only builds a
// channel; no mail is sent. The cases that name no password file get one as well, which has no
// part in their result.
TEST(MailChannel, RefusesSettingsItCannotUse) {
  const char* const kPass = "/usr/wexo/etc/notification/relay.pass";
  struct Case {
    const char* name;
    const char* section;
    const char* owner;  // of the password file
    const char* group;
    mode_t mode;
    bool usable;
  };
  // A complete relay with a login, so that the cases using it differ only in who owns the password
  // file and who may read it.
  const char* const login =
      R"({"relays": {"r": {"host": "relay.example.net", "login": "me",
                           "password_file": "/usr/wexo/etc/notification/relay.pass"}}})";
  // The file's rules from both sides: 0640 is fine with group "system" and refused with group
  // "alice"; 0604 is refused for its read bit for others; 0600 is refused when alice owns the
  // file. The remaining cases fail while the section is parsed, before any file matters.
  const std::vector<Case> cases = {
      {"no section", "null", "root", "root", 0600, true},
      {"password for system alone", login, "system", "root", 0600, true},
      {"password for root and system's group", login, "root", "system", 0640, true},
      {"password others can read", login, "system", "root", 0604, false},
      {"password another group can read", login, "root", "alice", 0640, false},
      {"password of another owner", login, "alice", "root", 0600, false},
      {"login without password file", R"({"relays": {"r": {"host": "h", "login": "me"}}})", "root",
       "root", 0600, false},
      {"unknown security", R"({"relays": {"r": {"host": "h", "security": "ssl"}}})", "root",
       "root", 0600, false},
      {"sender of two lines",
       R"({"relays": {"r": {"host": "h", "sender": "a@b.c\r\nBcc: d@e.f"}}})", "root", "root",
       0600, false},
      {"host that is a URL", R"({"relays": {"r": {"host": "h/x?y"}}})", "root", "root", 0600,
       false},
      {"default relay that names none", R"({"relays": {"r": {"host": "h"}}, "default_relay": "x"})",
       "root", "root", 0600, false},
      {"burst of none", R"({"burst": 0})", "root", "root", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pn_test::WriteFile(kPass, "secret\n", c.owner, c.mode);
    // WriteFile is given only an owner, so the group the case asks for is set here.
    ASSERT_EQ(0, ::chown(kPass, pn_test::Uid(c.owner), pn_test::Gid(c.group)));
    ASSERT_EQ(0, ::chmod(kPass, c.mode));
    std::string error;
    const bool made = MakeMailChannel(pn_test::J(c.section), Json::Value(), &error) != nullptr;
    EXPECT_EQ(c.usable, made) << error;
    // An error text must come with each refusal and must be absent on success, so a caller can
    // show it as it stands.
    EXPECT_EQ(c.usable, error.empty());
    // The message may name the file but must not repeat the password in it.
    EXPECT_EQ(std::string::npos, error.find("secret"));
  }
}

}  // namespace
