// The user's delivery times file, read and written as the user, and the held rows of the
// outbox that a change lets go.
#include <json/writer.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "accounts/accounts.h"
#include "notification/quiet.h"
#include "notification/routing.h"
#include "notification/store.h"
#include "wlibc/log.h"
#include "wlibc/wlibc.h"

namespace wexo::notification {
namespace {

// An empty result stands for an empty user name or a failed directory lookup; both callers stop on
// it before they switch accounts.
std::string PathOf(const std::string& user) {
  char dir[1024] = {0};
  if (user.empty() || WEXOUserPreferenceDirGet(user.c_str(), dir, sizeof(dir)) < 0) return "";
  return std::string(dir) + "/" + kQuietSettingsFileName;
}

// What a write no longer holds goes out at once; what it still holds waits as it was decided.
bool Release(const std::string& user, const QuietSettings& settings) {
  // With both kinds still held there is nothing to let go, so the database is not opened.
  if (settings.quiet && settings.mailDigest != "off") return true;
  sqlite3* db = Database();
  if (db == nullptr) return false;
  // Both updates share one transaction, and Commit is reached only when each update that was
  // needed has succeeded.
  WriteTransaction transaction(db);
  if (!transaction.ok()) return false;
  // Only pending rows match, and only those due later than now; a row already due keeps its time.
  Statement release(db,
                    "UPDATE deliveries SET next_at = ?2 WHERE user = ?1"
                    " AND state IN ('pending', 'sending') AND state = 'pending' AND digest = ?3"
                    " AND next_at > ?2");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The two reasons are judged apart: with quiet hours off and a daily digest, the "quiet" rows
  // become due now and the "digest" rows keep their time.
  for (const char* why : {"quiet", "digest"}) {
    const bool stillHeld = std::string(why) == "quiet" ? settings.quiet
                                                        : settings.mailDigest != "off";
    if (stillHeld) continue;
    // The statement is prepared once for both rounds, so it must be reset before new values are
    // bound.
    release.Reset();
    release.Bind(1, user).Bind(2, now).Bind(3, why);
    if (release.Step() != SQLITE_DONE) {
      WEXO_LOG(LOG_ERR, "cannot release the held deliveries of %s: %s", user.c_str(),
               sqlite3_errmsg(db));
      return false;
    }
  }
  return transaction.Commit();
}

}  // namespace

bool ReadUserQuietSettings(const std::string& user, QuietSettings* out) {
  const std::string path = PathOf(user);
  if (path.empty()) return false;
  ScopedAccount account(user);
  if (!account.ok()) return false;
  size_t size = 0;
  const std::unique_ptr<char, decltype(&std::free)> bytes(WLIBCFileReadSmall(path.c_str(), &size),
                                                          &std::free);
  if (bytes == nullptr) {
    // errno still belongs to the read here, so nothing that could change it may come in between.
    // Only a missing file counts as default settings; other errors leave *out untouched.
    if (errno == ENOENT) {
      *out = QuietSettings();
      return true;
    }
    WEXO_LOG(LOG_ERR, "cannot read %s: %m", path.c_str());
    return false;
  }
  *out = ParseQuietSettings(std::string(bytes.get(), size));
  return true;
}

bool WriteUserQuietSettings(const std::string& user, const QuietSettings& settings) {
  const std::string path = PathOf(user);
  if (path.empty()) return false;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  const std::string text = Json::writeString(writer, QuietSettingsJson(settings)) + "\n";
  {
    // Lock, replacement and unlock all run as the user; the block's end closes that span before
    // Release opens the store.
    ScopedAccount account(user);
    if (!account.ok()) return false;
    const int lock = WLIBCFileLock(path.c_str());
    if (lock < 0) {
      WEXO_LOG(LOG_ERR, "cannot lock %s: %m", path.c_str());
      return false;
    }
    // The result is kept and tested only after the unlock, so a failed write does not leave the
    // lock held.
    const int written = WLIBCFileReplace(path.c_str(), text.data(), text.size(), 0600);
    WLIBCFileUnlock(lock);
    if (written != 0) {
      WEXO_LOG(LOG_ERR, "cannot write %s", path.c_str());
      return false;
    }
  }
  // The store is "system"'s: the caller's own credentials write it.
  return Release(user, settings);
}

}  // namespace wexo::notification
