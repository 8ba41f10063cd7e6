#include "notification/store.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <unordered_map>

#include "notification/notification.h"
#include "wlibc/log.h"

namespace wexo::notification {
namespace {

// How long a writer waits for the write lock at least before it gives up.
constexpr int kBusyTimeoutMs = 10000;
// Distinct statements kept prepared; the service has a few dozen, so the cap only bounds SQL
// built at run time.
constexpr size_t kMaxCachedStatements = 128;

// Each entry migrates version N to N + 1; the database records its version in user_version.
const char* const kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE devices ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  user TEXT NOT NULL,"
    "  package TEXT NOT NULL,"
    "  identity TEXT NOT NULL,"
    "  type TEXT NOT NULL,"
    "  info TEXT,"
    "  UNIQUE (user, package, identity));"
    "CREATE TABLE events ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  sent_time INTEGER NOT NULL,"
    "  tag TEXT NOT NULL,"
    "  user TEXT NOT NULL,"
    "  package TEXT NOT NULL,"
    "  extra_data TEXT,"
    "  message TEXT);"
    "CREATE INDEX events_by_recipient ON events (user, package, sent_time DESC, id DESC);",
    // 1 -> 2: the routing decided when an event is sent, and the outbox of its deliveries.
    // A delivery keeps what was decided then (recipient, provider, language); the event's
    // own fields and the device are read when it goes out.
    "ALTER TABLE events ADD COLUMN targets TEXT;"
    "CREATE TABLE deliveries ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  event_id INTEGER NOT NULL,"
    "  channel TEXT NOT NULL,"
    "  recipient TEXT,"
    "  provider TEXT,"
    "  lang TEXT,"
    "  device_id INTEGER,"
    "  state TEXT NOT NULL DEFAULT 'pending',"
    "  attempts INTEGER NOT NULL DEFAULT 0,"
    "  next_at INTEGER NOT NULL,"
    "  done_at INTEGER,"
    "  detail TEXT);"
    "CREATE INDEX deliveries_due ON deliveries (next_at, id) WHERE state IN ('pending', 'sending');"
    "CREATE INDEX deliveries_done ON deliveries (done_at) WHERE done_at IS NOT NULL;",
    // 2 -> 3: the number of events per user and package, kept by triggers, so that the
    // retention finds an overfull log without walking it; and when a delivery was first
    // tried, so that the mail rate limit outlives the delivery process.
    "ALTER TABLE deliveries ADD COLUMN tried_at INTEGER;"
    "CREATE TABLE event_counts ("
    "  user TEXT NOT NULL,"
    "  package TEXT NOT NULL,"
    "  count INTEGER NOT NULL,"
    "  PRIMARY KEY (user, package)) WITHOUT ROWID;"
    "INSERT INTO event_counts SELECT user, package, count(*) FROM events GROUP BY user, package;"
    "CREATE TRIGGER events_counted AFTER INSERT ON events BEGIN"
    "  INSERT INTO event_counts VALUES (new.user, new.package, 1)"
    "    ON CONFLICT (user, package) DO UPDATE SET count = count + 1;"
    " END;"
    "CREATE TRIGGER events_uncounted AFTER DELETE ON events BEGIN"
    "  UPDATE event_counts SET count = count - 1 WHERE user = old.user AND package = old.package;"
    "  DELETE FROM event_counts WHERE user = old.user AND package = old.package AND count <= 0;"
    " END;"
    "CREATE TRIGGER events_recounted AFTER UPDATE OF user, package ON events BEGIN"
    "  UPDATE event_counts SET count = count - 1 WHERE user = old.user AND package = old.package;"
    "  DELETE FROM event_counts WHERE user = old.user AND package = old.package AND count <= 0;"
    "  INSERT INTO event_counts VALUES (new.user, new.package, 1)"
    "    ON CONFLICT (user, package) DO UPDATE SET count = count + 1;"
    " END;",
    // 3 -> 4: the user of each delivery beside it, so that the delivery process takes the due
    // rows user by user (one user's backlog delays no one else) on an index. The writers of
    // the outbox need not know it: a trigger copies it from the event.
    "ALTER TABLE deliveries ADD COLUMN user TEXT NOT NULL DEFAULT '';"
    "UPDATE deliveries SET user ="
    "  coalesce((SELECT user FROM events WHERE id = deliveries.event_id), '');"
    "CREATE TRIGGER deliveries_of_user AFTER INSERT ON deliveries WHEN new.user = '' BEGIN"
    "  UPDATE deliveries SET user = coalesce((SELECT user FROM events WHERE id = new.event_id), '')"
    "    WHERE id = new.id;"
    " END;"
    "CREATE INDEX deliveries_due_by_user ON deliveries (user, next_at, id)"
    "  WHERE state IN ('pending', 'sending');",
    // 4 -> 5: the unread events, one row each, made by a trigger as an event is written and
    // gone with it. The events logged before are left read: their page marked them new for
    // one load only, so the user has seen them, and an upgrade must not greet her with the
    // whole history unread. Unread rows are few, so the counts are cheap.
    "CREATE TABLE unread ("
    "  event_id INTEGER PRIMARY KEY,"
    "  user TEXT NOT NULL,"
    "  package TEXT NOT NULL);"
    "CREATE INDEX unread_by_user ON unread (user, package, event_id);"
    "CREATE TRIGGER events_unread AFTER INSERT ON events BEGIN"
    "  INSERT OR IGNORE INTO unread VALUES (new.id, new.user, new.package);"
    " END;"
    "CREATE TRIGGER events_unread_gone AFTER DELETE ON events BEGIN"
    "  DELETE FROM unread WHERE event_id = old.id;"
    " END;"
    "CREATE TRIGGER events_unread_moved AFTER UPDATE OF user, package ON events BEGIN"
    "  UPDATE unread SET user = new.user, package = new.package WHERE event_id = new.id;"
    " END;",
    // 5 -> 6: the mails by when they were first tried, so that the mail rate limit at the
    // delivery process's start reads the mails alone, not every push of the history.
    "CREATE INDEX deliveries_mail_tried ON deliveries (tried_at) WHERE channel = 'mail';",
    // 6 -> 7: the text of each event as its user reads it, per language, for full-text search.
    // Rendering needs the templates and the user's language, which SQL cannot reach, so the
    // rows are made by the search itself, for the events after what search_filled records
    // (the events of an upgraded store included). The index holds no copy of the text
    // (external content), and triggers take a deleted or pruned event out of both.
    "CREATE TABLE search_docs ("
    "  id INTEGER PRIMARY KEY,"
    "  event_id INTEGER NOT NULL,"
    "  lang TEXT NOT NULL,"
    "  level TEXT NOT NULL,"
    "  title TEXT NOT NULL,"
    "  message TEXT NOT NULL,"
    "  UNIQUE (event_id, lang));"
    "CREATE VIRTUAL TABLE search_text USING fts5(title, message, content = 'search_docs',"
    "  content_rowid = 'id', tokenize = 'unicode61 remove_diacritics 2');"
    "CREATE TABLE search_filled ("
    "  user TEXT NOT NULL,"
    "  lang TEXT NOT NULL,"
    "  up_to INTEGER NOT NULL,"
    "  PRIMARY KEY (user, lang)) WITHOUT ROWID;"
    "CREATE TRIGGER search_docs_indexed AFTER INSERT ON search_docs BEGIN"
    "  INSERT INTO search_text (rowid, title, message) VALUES (new.id, new.title, new.message);"
    " END;"
    "CREATE TRIGGER search_docs_gone AFTER DELETE ON search_docs BEGIN"
    "  INSERT INTO search_text (search_text, rowid, title, message)"
    "    VALUES ('delete', old.id, old.title, old.message);"
    " END;"
    "CREATE TRIGGER events_search_gone AFTER DELETE ON events BEGIN"
    "  DELETE FROM search_docs WHERE event_id = old.id;"
    " END;",
    // 7 -> 8: deliveries that wait to go out together, as one digest per receiver: held by the
    // user's quiet hours ("quiet"), gathered for the user's mail digest ("digest") or beyond
    // the mail rate limit ("limit"). They stay "pending" until next_at like any other, so a
    // restart or a kill loses none of them.
    "ALTER TABLE deliveries ADD COLUMN digest TEXT;",
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion,
              "one migration per schema version");

sqlite3* gDb = nullptr;
// Set in the child of every fork after gDb was opened (pthread_atfork): gDb is then the
// parent's. A flag, so that a use costs no system call.
bool gDbForked = false;
bool gGivesWay = false;  // see GiveWayOnWrites
std::chrono::steady_clock::duration gWriteLockHeld{};  // see WriteLockHeld
int64_t gWriteLockWaits = 0;                            // see WriteLockWaits
constexpr auto kWaitedForLock = std::chrono::microseconds(500);
// Idle prepared statements of gDb by their SQL: preparing costs more than most steps do.
std::unordered_map<std::string, sqlite3_stmt*> gIdle;

// The store holds every user's devices and push URLs: only root and "system" may read it. Its
// directory is 0700 and belongs to "system" (a root process that makes it hands it over); an
// older, wider one is narrowed when root or "system" opens it.
void MakeDirectory() {
  const std::string dir = WEXO_NOTIFICATION_DIR;
  const passwd* system = ::getpwnam("system");
  std::string partial;
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    const bool last = partial + "/" == dir;
    if (::mkdir(partial.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) return;
    if (!last) continue;
    struct stat info;
    if (::lstat(partial.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (::geteuid() == 0 && system != nullptr && info.st_uid == 0 &&
        ::chown(partial.c_str(), system->pw_uid, system->pw_gid) != 0) {
      WEXO_LOG(LOG_ERR, "chown %s: %m", partial.c_str());
    }
    if ((info.st_mode & 077) != 0 && (::geteuid() == 0 || ::geteuid() == info.st_uid) &&
        ::chmod(partial.c_str(), 0700) != 0) {
      WEXO_LOG(LOG_ERR, "chmod %s: %m", partial.c_str());
    }
  }
}

// The database file is made 0600 before SQLite sees it, so it is never readable by others,
// not even for a moment; SQLite gives its -wal and -shm the database file's mode. Files of an
// older, wider store are narrowed.
void MakeFilesPrivate() {
  const int fd = ::open(WEXO_NOTIFICATION_DB, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = std::string(WEXO_NOTIFICATION_DB) + suffix;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 077) == 0) {
      continue;
    }
    if ((::geteuid() == 0 || ::geteuid() == info.st_uid) && ::chmod(path.c_str(), 0600) != 0) {
      WEXO_LOG(LOG_ERR, "chmod %s: %m", path.c_str());
    }
  }
}

// The database belongs to "system" like its directory. A root process that opens it first (a
// tool, provisioning) would otherwise leave files that the module, resting as "system", cannot
// write; SQLite gives the journal files the owner of the database file.
void HandOverToSystem() {
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam("system");
  if (pw == nullptr) return;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = std::string(WEXO_NOTIFICATION_DB) + suffix;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && info.st_uid == 0 &&
        ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      WEXO_LOG(LOG_ERR, "chown %s: %m", path.c_str());
    }
  }
}

// The host's wait for the write lock: naps of 20 µs first, then longer ones. Each writer holds
// the lock for one short transaction, but SQLite's own wait sleeps 1 ms at once and longer
// after, so a send that met a commit of the delivery process slept many times as long as the
// lock was held.
int WaitForLock(void*, int tries) {
  const int64_t napUs = tries < 50 ? 20 : tries < 100 ? 200 : 2000;
  // The naps before this one, so that the wait is bounded without a clock.
  const int64_t sleptUs = tries < 50    ? tries * 20
                          : tries < 100 ? 1000 + (tries - 50) * 200
                                        : 11000 + static_cast<int64_t>(tries - 100) * 2000;
  if (sleptUs >= static_cast<int64_t>(kBusyTimeoutMs) * 1000) return 0;
  ::usleep(static_cast<useconds_t>(napUs));
  return 1;
}

// WAL frames past which a commit checkpoints. The checkpoint runs in the connection that
// committed (it copies the frames into the database file and syncs it, and while the delivery
// loop reads, it cannot finish and is tried again on every commit): the delivery process
// checkpoints at SQLite's usual length, the host only past four times that, as the fallback
// when no delivery process runs, so that a send does not pay for the loop's writes.
constexpr int kCheckpointFrames = 1000;
constexpr int kHostCheckpointFrames = 4 * kCheckpointFrames;

int CheckpointWhenLong(void*, sqlite3* db, const char* name, int frames) {
  if (frames >= (gGivesWay ? kCheckpointFrames : kHostCheckpointFrames)) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

void SetLockWait(sqlite3* db) {
  if (gGivesWay) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  } else {
    sqlite3_busy_handler(db, WaitForLock, nullptr);
  }
}

bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    WEXO_LOG(LOG_ERR, "sqlite: %s", error ? error : "?");
    sqlite3_free(error);
    return false;
  }
  return true;
}

int UserVersion(sqlite3* db) {
  Statement version(db, "PRAGMA user_version");
  return version.Step() == SQLITE_ROW ? static_cast<int>(version.ColumnInt(0)) : -1;
}

bool Migrate(sqlite3* db) {
  if (UserVersion(db) == kSchemaVersion) return true;
  WriteTransaction transaction(db);
  if (!transaction.ok()) return false;
  int version = UserVersion(db);  // again, under the write lock
  if (version < 0 || version > kSchemaVersion) {
    WEXO_LOG(LOG_ERR, "unknown database version %d", version);
    return false;
  }
  for (; version < kSchemaVersion; ++version) {
    if (!Exec(db, kMigrations[version])) return false;
  }
  const std::string setVersion = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
  return Exec(db, setVersion.c_str()) && transaction.Commit();
}

sqlite3* Open() {
  MakeDirectory();
  MakeFilesPrivate();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(WEXO_NOTIFICATION_DB, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    WEXO_LOG(LOG_ERR, "cannot open %s: %s", WEXO_NOTIFICATION_DB,
             db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  HandOverToSystem();
  SetLockWait(db);
  sqlite3_wal_hook(db, CheckpointWhenLong, nullptr);
  sqlite3_extended_result_codes(db, 1);
  if (!Exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;") || !Migrate(db)) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

void MarkForked() { gDbForked = true; }

sqlite3* Database() {
  if (gDbForked) {
    gDb = nullptr;  // the parent's connection and statements: not ours to use or to close
    gIdle.clear();
    gDbForked = false;
  }
  if (gDb == nullptr) {
    // Once per process image; a child inherits the registration with the rest.
    static const bool watching = ::pthread_atfork(nullptr, nullptr, MarkForked) == 0;
    if (!watching) return nullptr;  // a fork could not be told from here: no shared use
    gDb = Open();
  }
  return gDb;
}

void GiveWayOnWrites() {
  gGivesWay = true;
  if (gDb != nullptr && !gDbForked) SetLockWait(gDb);
}

void CloseDatabase() {
  if (gDb != nullptr && !gDbForked) {
    for (const auto& [sql, stmt] : gIdle) sqlite3_finalize(stmt);
    // A statement still in use keeps the connection until it is finalized.
    sqlite3_close_v2(gDb);
  }
  gIdle.clear();
  gDb = nullptr;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (db == nullptr) return;
  const bool kept = db == gDb;
  if (kept) {
    const auto idle = gIdle.find(sql);
    if (idle != gIdle.end() && idle->second != nullptr) {
      stmt_ = idle->second;
      idle->second = nullptr;  // in use; a second one of the same SQL is prepared anew
      return;
    }
  }
  const unsigned flags = kept ? SQLITE_PREPARE_PERSISTENT : 0;
  if (sqlite3_prepare_v3(db, sql, -1, flags, &stmt_, nullptr) != SQLITE_OK) {
    WEXO_LOG(LOG_ERR, "sqlite: %s", sqlite3_errmsg(db));
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // Only a statement of the current connection goes back; one made before a close or in a
  // parent process is finalized.
  if (gDb != nullptr && sqlite3_db_handle(stmt_) == gDb) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    const char* sql = sqlite3_sql(stmt_);
    const auto idle = gIdle.find(sql);
    if (idle != gIdle.end() && idle->second == nullptr) {
      idle->second = stmt_;
      return;
    }
    if (idle == gIdle.end() && gIdle.size() < kMaxCachedStatements) {
      gIdle.emplace(sql, stmt_);
      return;
    }
  }
  sqlite3_finalize(stmt_);
}

Statement& Statement::Bind(int index, const char* text) {
  if (stmt_ != nullptr) {
    if (text == nullptr) {
      sqlite3_bind_null(stmt_, index);
    } else {
      sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT);
    }
  }
  return *this;
}

Statement& Statement::Bind(int index, const std::string& text) {
  if (stmt_ != nullptr) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  if (stmt_ != nullptr) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (stmt_ != nullptr) sqlite3_bind_null(stmt_, index);
  return *this;
}

void Statement::Reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_ERROR; }

int64_t Statement::ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }

const char* Statement::ColumnText(int column) {
  return reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
}

namespace {

bool Run(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  if (statement.Step() == SQLITE_DONE) return true;
  WEXO_LOG(LOG_ERR, "sqlite: %s: %s", sql, sqlite3_errmsg(db));
  return false;
}

}  // namespace

WriteTransaction::WriteTransaction(sqlite3* db) : db_(db) {
  const auto asked = std::chrono::steady_clock::now();
  begun_ = db_ != nullptr && Run(db_, "BEGIN IMMEDIATE");
  locked_ = std::chrono::steady_clock::now();
  // Taking a free lock costs microseconds; every wait naps for longer.
  if (locked_ - asked >= kWaitedForLock) ++gWriteLockWaits;
}

WriteTransaction::~WriteTransaction() {
  if (begun_ && !done_ && !sqlite3_get_autocommit(db_)) Run(db_, "ROLLBACK");
  if (begun_ && !done_) gWriteLockHeld += std::chrono::steady_clock::now() - locked_;
}

bool WriteTransaction::Commit() {
  if (!begun_ || done_) return false;
  done_ = Run(db_, "COMMIT");
  if (done_) gWriteLockHeld += std::chrono::steady_clock::now() - locked_;
  return done_;
}

std::chrono::steady_clock::duration WriteLockHeld() { return gWriteLockHeld; }

int64_t WriteLockWaits() { return gWriteLockWaits; }

ReadTransaction::ReadTransaction(sqlite3* db) : db_(db) {
  begun_ = db_ != nullptr && sqlite3_get_autocommit(db_) && Run(db_, "BEGIN");
}

ReadTransaction::~ReadTransaction() {
  if (begun_ && !sqlite3_get_autocommit(db_)) Run(db_, "COMMIT");
}

}  // namespace wexo::notification
