// wexo-notifyd: the delivery process. Started as root, it takes the outbox's lock, gives up
// root for good (all ids become "system"'s, which can read the service's files and the mail
// password file) and delivers until SIGTERM or SIGINT.
//
//   wexo-notifyd [--settings PATH]
//   wexo-notifyd --make-vapid-keys   makes the VAPID key pair unless it is there (as "system"),
//                                    prints its public key and exits (the package's install)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "notification/notification.h"
#include "notification/notifyd/channel.h"
#include "notification/notifyd/dispatcher.h"
#include "notification/notifyd/outbox.h"
#include "notification/notifyd/settings.h"
#include "notification/notifyd/webpush.h"
#include "notification/store.h"

namespace {

using namespace wexo::notifyd;

constexpr char kRestingAccount[] = "system";

std::atomic<bool> gStop{false};

void OnStopSignal(int) { gStop.store(true); }

int Fail(const std::string& why) {
  syslog(LOG_ERR, "%s:%d %s", "main.cpp", __LINE__, why.c_str());  // and to stderr (main)
  return 1;
}

bool ReadSettings(const std::string& path, DeliverySettings* settings, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) {
    std::ostringstream content;
    content << in.rdbuf();
    bytes = content.str();
  } else if (errno != ENOENT) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!ParseDeliverySettings(bytes, settings, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  // Every line goes to the system log, and to stderr too for a log file of its own.
  openlog(nullptr, StderrIsTheJournal() ? 0 : LOG_PERROR, LOG_USER);
  std::string settingsPath = kSettingsFile;
  bool makeKeys = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--settings" && i + 1 < argc) {
      settingsPath = argv[++i];
    } else if (arg == "--make-vapid-keys" && argc == 2) {
      makeKeys = true;
    } else {
      std::fprintf(stderr, "usage: wexo-notifyd [--settings PATH] | --make-vapid-keys\n");
      return 2;
    }
  }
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
  DeliverySettings settings;
  std::string error;
  if (!ReadSettings(settingsPath, &settings, &error)) return Fail(error);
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

  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  RunDispatcher(settings, channels, RenderForRecipient, gStop);
  wexo::notification::CloseDatabase();
  curl_global_cleanup();
  return 0;
}
