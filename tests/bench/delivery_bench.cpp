// delivery-bench: the rate of the delivery process's channels beside a plain client's, against
// the same local receiver, in one run. Run by hand inside the sandbox (scripts/bench-delivery),
// never by ctest.
//
//   delivery-bench [--pushes N] [--mails N] [--runs N] [--events N] [--only SECTION]
//
// SECTION: "pushes", "mails", "notifyd-pushes" or "notifyd-mails" (all four by default).
//
// Push: the tests' push receiver on loopback; the peer is a serial libcurl loop with a new
// handle (so a new connection) for each POST of the same body and headers; the channel is
// MakePushChannel, called as notifyd's workers call it, by 1 worker and by 4 at once (the
// default workers_per_host). Mail: the sandbox's SMTP server (sandbox/wexo-mailserver); the
// peers are serial Python smtplib clients sending the channel's own message, over one session
// and with a session each; the channel is MakeMailChannel, by 1 worker and by 4.
// Each figure is the median of the runs, the runs of every line interleaved. Then the whole
// process: events fired through the module for three users, each with two devices on the one
// receiver (or a mail recipient each), queue their deliveries, and a real wexo-notifyd with the
// default bounds per user and per host is timed from its start until the outbox has drained.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "notification/notifyd/mail.h"
#include "notification/notifyd/push.h"
#include "notification/store.h"
#include "tests/support/mail_server.h"
#include "tests/support/pn_test.h"
#include "tests/support/push_receiver.h"

namespace {

using wexo::notifyd::Channel;
using wexo::notifyd::Delivery;
using wexo::notifyd::Outcome;
using Clock = std::chrono::steady_clock;

constexpr char kBody[] = "Backup task nightly finished.";

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// A delivery with the id of its own event and a stable key, as the outbox makes them.
Delivery Numbered(int64_t id, const char* channel) {
  Delivery delivery;
  delivery.id = id;
  delivery.eventId = id;
  delivery.key = std::to_string(id) + "." + std::to_string(id) + ".pn@appliance.test";
  delivery.channel = channel;
  delivery.user = "alice";
  delivery.text = kBody;
  return delivery;
}

Delivery Push(const std::string& url, int64_t id) {
  Delivery delivery = Numbered(id, "mobile");
  delivery.deviceInfo = R"({"registration_id": ")" + url + R"("})";
  return delivery;
}

Delivery Mail(int64_t id) {
  Delivery delivery = Numbered(id, "mail");
  delivery.recipient = "alice@example.org";
  delivery.title = "Backup finished";
  return delivery;
}

// Sends `count` deliveries made by `make` from `workers` threads at once; the rate per second,
// or -1 when one did not go through.
double ChannelRate(Channel& channel, int count, int workers,
                   const std::function<Delivery(int64_t)>& make) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int64_t i; (i = next++) < count;) {
        const auto result = channel.Send(make(i + 1));
        if (result.outcome != Outcome::kOk) {
          std::fprintf(stderr, "delivery-bench: %s\n", result.detail.c_str());
          failed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : count / seconds;
}

size_t Drop(char*, size_t size, size_t count, void*) { return size * count; }

// The plain client: one new handle, so one new connection, per POST.
double PlainPushRate(const std::string& url, int count) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CURL* easy = curl_easy_init();
    const std::string id = std::string(wexo::notifyd::kDeliveryHeader) + ": " +
                           std::to_string(i + 1) + "." + std::to_string(i + 1) +
                           ".pn@appliance.test";
    curl_slist* headers = nullptr;
    for (const std::string& header : {std::string("Content-Type: text/plain; charset=utf-8"), id,
                                      std::string("TTL: 86400"), std::string("Expect:")}) {
      headers = curl_slist_append(headers, header.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Drop);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (code != CURLE_OK || status != 200) return -1;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// A serial smtplib client sending `count` copies of the message in `file`: over one session
// (a new one when the server will take no more on it), or with a session each. Its rate as it measured it (the interpreter's start not counted).
double SmtplibRate(int port, int count, bool sessionEach, const std::string& file) {
  const char* const kScript = R"(
import smtplib, sys, time
port, count, each, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4]
message = open(path, "rb").read()
start = time.perf_counter()
client = None
sent = 0
refusals = 0
while sent < count:
    if client is None:
        client = smtplib.SMTP("127.0.0.1", port)
    renew = each
    try:
        client.sendmail("notify@appliance.test", ["alice@example.org"], message)
        sent += 1
        refusals = 0
    except smtplib.SMTPSenderRefused as refused:  # the server's limit of mails per session
        refusals += 1
        if refused.smtp_code // 100 != 4 or refusals > 1:
            raise
        renew = True
    if renew:
        client.quit()
        client = None
if client is not None:
    client.quit()
print(count / (time.perf_counter() - start))
)";
  int out[2];
  if (::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const std::string portText = std::to_string(port);
    const std::string countText = std::to_string(count);
    ::execl("/usr/bin/python3", "python3", "-c", kScript, portText.c_str(), countText.c_str(),
             sessionEach ? "1" : "0", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(text.c_str());
}

constexpr char kSettings[] = "/usr/wexo/etc/notification/delivery.conf";
const char* const kUsers[] = {"alice", "bob", "admin"};

// The deliveries past `after` (an outbox row id) that are not yet finished.
int Unfinished(int64_t after) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(wexo::notification::Database(),
                     "SELECT count(*) FROM deliveries WHERE id > ?1 AND state IN"
                     " ('pending', 'sending')",
                     -1, &statement, nullptr);
  sqlite3_bind_int64(statement, 1, after);
  const int count = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  return count;
}

int64_t LastDelivery() {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(wexo::notification::Database(), "SELECT coalesce(max(id), 0) FROM deliveries",
                     -1, &statement, nullptr);
  const int64_t id = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
  sqlite3_finalize(statement);
  return id;
}

// Fires `perUser` events for each user, then times a real wexo-notifyd from its start until
// every delivery they queued has ended; deliveries per second, -1 when some did not end well.
double NotifydRate(const std::string& settings, int perUser) {
  pn_test::WriteFile(kSettings, settings);
  const int64_t after = LastDelivery();
  for (const char* user : kUsers) {
    for (int i = 0; i < perUser; ++i) {
      Json::Value params = Parse(R"({"package": "BackupCenter", "tag": "BackupDone"})");
      params["extra_info"]["TASK"] = "t" + std::to_string(i);
      if (!pn_test::Module::Get().Call(user, "Event", "fire", params).success) return -1;
    }
  }
  const int queued = Unfinished(after);
  const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "--settings", kSettings, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const Clock::time_point until = start + std::chrono::seconds(120);
  while (Unfinished(after) > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool drained = Unfinished(after) == 0;
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(wexo::notification::Database(),
                     "SELECT count(*) FROM deliveries WHERE id > ?1 AND state <> 'sent'", -1,
                     &statement, nullptr);
  sqlite3_bind_int64(statement, 1, after);
  const int unsent = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  if (!drained || unsent != 0) {
    std::fprintf(stderr, "delivery-bench: %d of %d deliveries did not go out\n", unsent, queued);
    return -1;
  }
  return queued / seconds;
}

bool MakeVapidKeys() {
  const std::string program = pn_test::BuildDir() + "/bin/wexo-notifyd";
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "--make-vapid-keys", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void Setting(const char* user, const std::string& params) {
  if (!pn_test::Module::Get().Call(user, "Settings", "set", Parse(params)).success) {
    std::fprintf(stderr, "delivery-bench: Settings set failed for %s\n", user);
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

struct Line {
  std::string name;
  std::function<double()> run;
  std::vector<double> rates;
};

// Runs every line `runs` times, interleaved, and prints each median beside the first line's.
void Report(const char* title, std::vector<Line>& lines, int runs) {
  for (int r = 0; r < runs; ++r) {
    for (Line& line : lines) line.rates.push_back(line.run());
  }
  std::printf("%s\n", title);
  const double peer = Median(lines[0].rates);
  for (const Line& line : lines) {
    const double rate = Median(line.rates);
    std::printf("  %-52s %9.0f/s  %5.2f of the first\n", line.name.c_str(), rate, rate / peer);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int pushes = 2000;
  int mails = 100;
  int runs = 5;
  int events = 300;  // per user, through wexo-notifyd
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--pushes") pushes = value;
    else if (name == "--mails") mails = value;
    else if (name == "--runs") runs = value;
    else if (name == "--events") events = value;
    else if (name == "--only") only = argv[i + 1];
  }
  const auto wanted = [&](const char* section) { return only.empty() || only == section; };
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string error;
  // The VAPID keys made as the delivery process makes them ("system"'s): the push channel
  // below, made in this root process, would otherwise make them root's, and wexo-notifyd could
  // not start.
  if (!MakeVapidKeys()) {
    std::fprintf(stderr, "delivery-bench: wexo-notifyd --make-vapid-keys failed\n");
    return 1;
  }

  pn_test::PushReceiver receiver;
  if (!receiver.Listen()) return 1;
  const std::string url = receiver.Url("/phone");
  const std::unique_ptr<Channel> push = wexo::notifyd::MakePushChannel(
      Parse(R"({"allow_hosts": ["127.0.0.1:)" + std::to_string(receiver.port()) + R"("]})"),
      Json::Value(), &error);
  if (!push) return 1;
  auto pushTo = [&](int64_t id) { return Push(url, id); };
  std::vector<Line> pushLines = {
      {"plain client, a new connection each", [&] { return PlainPushRate(url, pushes); }, {}},
      {"push channel, 1 worker", [&] { return ChannelRate(*push, pushes, 1, pushTo); }, {}},
      {"push channel, 4 workers (workers_per_host)",
       [&] { return ChannelRate(*push, pushes, 4, pushTo); }, {}},
  };
  if (wanted("pushes")) {
    Report(("pushes to one loopback receiver, " + std::to_string(pushes) + " a run").c_str(),
           pushLines, runs);
  }

  pn_test::MailServer server;
  const std::unique_ptr<Channel> mail = wexo::notifyd::MakeMailChannel(
      Parse(R"({"burst": 100000, "relays": {"local": {"host": "127.0.0.1", "port": )" +
            std::to_string(server.Port()) + R"(, "sender": "notify@appliance.test"}}})"),
      Json::Value(), &error);
  if (!mail) return 1;
  const std::string messageFile = "/tmp/delivery-bench.eml";
  pn_test::WriteFile(messageFile,
                     wexo::notifyd::BuildMessage("notify@appliance.test", "alice@example.org",
                                                 "Backup finished", kBody,
                                                 "1.1.pn@appliance.test", std::time(nullptr)));
  int64_t mailId = 0;
  auto mailOne = [&](int64_t) { return Mail(++mailId); };
  std::vector<Line> mailLines = {
      {"smtplib, one session", [&] { return SmtplibRate(server.Port(), mails, false, messageFile); }, {}},
      {"smtplib, a session each", [&] { return SmtplibRate(server.Port(), mails, true, messageFile); }, {}},
      {"mail channel, 1 worker", [&] { return ChannelRate(*mail, mails, 1, mailOne); }, {}},
      {"mail channel, 4 workers (workers_per_host)",
       [&] { return ChannelRate(*mail, mails, 4, mailOne); }, {}},
  };
  if (wanted("mails")) {
    Report(("mails to a local SMTP server, " + std::to_string(mails) + " a run").c_str(),
           mailLines, runs);
  }

  // The whole process, beside the plain clients again. Each user's two devices, or one mail
  // recipient, on the one receiver host.
  for (const char* user : kUsers) {
    Setting(user, R"({"package": "BackupCenter", "email_enable": false, "mobile_enable": true})");
    for (const char* device : {"phone", "tablet"}) {
      Json::Value params = Parse(R"({"package": "BackupCenter", "gcm": "gcm-1", "app_version": 2.1,
                                     "android_version": 4.4, "name": "Pixel"})");
      params["uuid"] = std::string(user) + "-" + device;
      params["registration_id"] = receiver.Url("/" + std::string(user) + "/" + device);
      pn_test::Module::Get().Call(user, "android", "pair", params);
    }
  }
  const std::string pushSettings = R"({"poll_ms": 20, "push": {"allow_hosts": ["127.0.0.1:)" +
                                   std::to_string(receiver.port()) + R"("]}})";
  std::vector<Line> notifydPushLines = {
      {"plain client, a new connection each", [&] { return PlainPushRate(url, pushes); }, {}},
      {"wexo-notifyd, 3 users x 2 devices, default bounds",
       [&] { return NotifydRate(pushSettings, events / 2); }, {}},
  };
  if (wanted("notifyd-pushes")) {
    Report(("pushes through wexo-notifyd, " + std::to_string(events / 2 * 2 * 3) + " a run").c_str(),
           notifydPushLines, std::min(runs, 3));
  }

  for (const char* user : kUsers) {
    Setting(user, std::string(R"({"package": "BackupCenter", "email_enable": true,
                                  "mobile_enable": false, "email_recipient": ")") +
                      user + R"(@example.org"})");
  }
  const std::string mailSettings =
      R"({"poll_ms": 20, "mail": {"burst": 100000, "relays": {"local": {"host": "127.0.0.1",
          "port": )" + std::to_string(server.Port()) + R"(, "sender": "notify@appliance.test"}}}})";
  std::vector<Line> notifydMailLines = {
      {"smtplib, one session", [&] { return SmtplibRate(server.Port(), mails, false, messageFile); }, {}},
      {"wexo-notifyd, 3 users x 1 recipient, default bounds",
       [&] { return NotifydRate(mailSettings, events / 3); }, {}},
  };
  if (wanted("notifyd-mails")) {
    Report(("mails through wexo-notifyd, " + std::to_string(events / 3 * 3) + " a run").c_str(),
           notifydMailLines, std::min(runs, 3));
  }
  return 0;
}
