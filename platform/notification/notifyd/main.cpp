// wexo-notifyd: the delivery process. Started as root, it takes the outbox's lock, gives up
// root for good (all ids become "system"'s, which can read the service's files and the mail
// password file) and delivers until SIGTERM or SIGINT.
//
//   wexo-notifyd [--settings PATH]
//   wexo-notifyd --make-vapid-keys   makes the VAPID key pair unless it is there (as "system"),
//                                    prints its public key and exits (the package's install)
//   wexo-notifyd [--settings PATH] --check
//                                    one line per fault of the service's settings (relays tried
//                                    as a mail would try them, the old retention file's values
//                                    that are not taken); exit status 1 when there is one
//   wexo-notifyd [--settings PATH] --test-mail RELAY ADDRESS
//                                    a test mail through that relay; prints the relay's answer
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "notification/notification.h"
#include "notification/notifyd/channel.h"
#include "notification/notifyd/dispatcher.h"
#ifdef PN_HAVE_MAIL_CHANNEL
#include "notification/notifyd/mail.h"
#endif
#include "notification/notifyd/metrics.h"
#include "notification/notifyd/outbox.h"
#include "notification/notifyd/settings.h"
#include "notification/notifyd/webpush.h"
#include "notification/store.h"
#include "wlibc/log.h"

namespace {

using namespace wexo::notifyd;
using wexo::notification::ReadServiceSettings;

constexpr char kRestingAccount[] = "system";

std::atomic<bool> gStop{false};

void OnStopSignal(int) { gStop.store(true); }

int Fail(const std::string& why) {
  WEXO_LOG(LOG_ERR, "%s", why.c_str());  // and to stderr (main)
  return 1;
}

// Every id of the process becomes the account's, so root cannot come back.
bool BecomeForGood(const char* account) {
  const passwd* pw = ::getpwnam(account);
  if (pw == nullptr) return false;
  if (::getuid() == pw->pw_uid && ::geteuid() == pw->pw_uid) return true;
  return ::initgroups(account, pw->pw_gid) == 0 &&
         ::setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
         ::setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0 && ::setuid(0) != 0;
}

// systemd names the journal's stream of stdout and stderr in JOURNAL_STREAM ("DEV:INODE").
// When stderr is that stream, a copy of each syslog line there would reach the journal twice,
// and without its priority.
bool StderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  return std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) == 2 &&
         dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

// The counters for the host, every few seconds until the process stops; then the file goes,
// so that the host sees at once that no delivery process runs.
void WriteMetricsUntilStopped() {
  std::string error;
  bool failing = false;
  for (int tenths = 0;; ++tenths) {
    const bool stopping = gStop.load();
    if (tenths % (kMetricsEverySeconds * 10) == 0 || stopping) {
      OutboxDepth depth;
      error.clear();
      const bool written = stopping ? ::unlink(kMetricsFile) == 0 || errno == ENOENT
                                    : ReadOutboxDepth(std::time(nullptr), &depth) &&
                                          WriteMetricsFile(kMetricsDir, kMetricsFile,
                                                           Metrics().Text(depth), &error);
      if (!written && !stopping && error.empty()) error = "the outbox cannot be read";
      // Said once, not every few seconds.
      if (!written && !failing) {
        WEXO_LOG(LOG_ERR, "cannot write the counters: %s",
                 stopping ? std::strerror(errno) : error.c_str());
      }
      failing = !written;
    }
    if (stopping) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

#ifdef PN_HAVE_MAIL_CHANNEL
// As the process would, whoever runs it: root becomes "system" first.
void BecomeTheService() {
  if (::geteuid() == 0) BecomeForGood(kRestingAccount);
}

int Check(const std::string& settingsPath) {
  std::vector<std::string> findings;
  DeliverySettings settings;
  std::string error;
  if (!ReadServiceSettings(settingsPath, &settings, &error)) {
    findings.push_back(error);
  } else {
    BecomeTheService();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) return Fail("cannot start libcurl");
    findings = CheckMailSettings(settings.all["mail"], settings.all);
    curl_global_cleanup();
    findings.insert(findings.begin(), settings.notes.begin(), settings.notes.end());
  }
  // One line each, whatever a cause holds (a JSON reader's message has several).
  for (const std::string& finding : findings) std::printf("%s\n", OneLine(finding).c_str());
  return findings.empty() ? 0 : 1;
}

int TestMail(const std::string& settingsPath, const std::string& relayName,
             const std::string& to) {
  DeliverySettings settings;
  std::string error;
  MailSettings mail;
  Relay relay;
  BecomeTheService();
  if (!ReadServiceSettings(settingsPath, &settings, &error) ||
      !LoadRelay(settings.all["mail"], settings.all, relayName, &mail, &relay, &error)) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) return Fail("cannot start libcurl");
  const RelayAnswer answer = ProbeRelay(mail, relay, to);
  std::fill(relay.password.begin(), relay.password.end(), '\0');
  curl_global_cleanup();
  // The relay's own words first: they are what an administrator looks for.
  std::printf("%s\n", answer.reply.empty() ? answer.problem.c_str() : answer.reply.c_str());
  WEXO_LOG(answer.ok ? LOG_INFO : LOG_WARNING, "test mail through relay \"%s\" %s: %s",
           relayName.c_str(), answer.ok ? "accepted" : "refused",
           answer.reply.empty() ? answer.problem.c_str() : answer.reply.c_str());
  return answer.ok ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Every line goes to the system log, and to stderr too for a log file of its own.
  openlog(nullptr, StderrIsTheJournal() ? 0 : LOG_PERROR, LOG_USER);
  std::string settingsPath = kSettingsFile;
  bool makeKeys = false;
  bool check = false;
  std::string testRelay, testTo;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--settings" && i + 1 < argc) {
      settingsPath = argv[++i];
    } else if (arg == "--make-vapid-keys" && argc == 2) {
      makeKeys = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--test-mail" && i + 2 < argc) {
      testRelay = argv[++i];
      testTo = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: wexo-notifyd [--settings PATH] [--check | --test-mail RELAY ADDRESS]"
                   " | --make-vapid-keys\n");
      return 2;
    }
  }
#ifdef PN_HAVE_MAIL_CHANNEL
  if (check) return Check(settingsPath);
  if (!testRelay.empty()) return TestMail(settingsPath, testRelay, testTo);
#else
  if (check || !testRelay.empty()) return Fail("this build has no mail channel");
#endif
  if (makeKeys) {
    // The folder as the service makes it (0700, "system"'s), then the keys as "system".
    if (wexo::notification::Database() == nullptr) return Fail("cannot open the service database");
    wexo::notification::CloseDatabase();
    if (!BecomeForGood(kRestingAccount)) return Fail("cannot become \"system\"");
    std::string error;
    const webpush::Key key = webpush::EnsureVapidKeys(WEXO_NOTIFICATION_DIR, &error);
    if (!key) return Fail(error);
    std::printf("%s\n", webpush::Base64UrlEncode(webpush::PublicPoint(key.get())).c_str());
    return 0;
  }
  // Before the outbox's lock is taken: a stop that comes while the process sets up (a restart
  // right after a start) ends it cleanly, not by the signal's default.
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  DeliverySettings settings;
  std::string error;
  if (!ReadServiceSettings(settingsPath, &settings, &error)) return Fail(error);
  for (const std::string& note : settings.notes) {
    WEXO_LOG(LOG_WARNING, "%s", note.c_str());
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) return Fail("cannot start libcurl");

  // Made (and handed to "system") by root when it is missing; then reopened as "system".
  if (wexo::notification::Database() == nullptr) return Fail("cannot open the service database");
  wexo::notification::CloseDatabase();
  // One delivery process at a time: a second one would send what the first has in flight.
  const int lock = ::open(WEXO_NOTIFICATION_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    return Fail("another delivery process is running");
  }
  if (!BecomeForGood(kRestingAccount)) return Fail("cannot become \"system\"");
  if (wexo::notification::Database() == nullptr) return Fail("cannot open the service database");

  std::map<std::string, std::unique_ptr<Channel>> owned;
  owned["mobile"] = MakePushChannel(settings.all["push"], settings.all, &error);
  if (!owned["mobile"]) return Fail("settings: " + error);
#ifdef PN_HAVE_MAIL_CHANNEL
  // Every mail still in the outbox: replaying more than the limit's window changes nothing.
  owned["mail"] = MakeMailChannel(settings.all["mail"], settings.all, &error,
                                  Outbox::MailsTriedSince(0));
  if (!owned["mail"]) return Fail("settings: " + error);
#endif
  std::map<std::string, Channel*> channels;
  for (const auto& [name, channel] : owned) channels[name] = channel.get();

  std::thread counters(WriteMetricsUntilStopped);
  RunDispatcher(settings, channels, RenderForRecipient, gStop);
  gStop.store(true);
  counters.join();
  wexo::notification::CloseDatabase();
  curl_global_cleanup();
  return 0;
}
