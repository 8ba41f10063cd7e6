// The service database: one SQLite file shared by every process that runs the module, in WAL
// mode with a busy timeout. Internal to the notification service.
#ifndef WEXO_PLATFORM_NOTIFICATION_STORE_H_
#define WEXO_PLATFORM_NOTIFICATION_STORE_H_

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace wexo::notification {

// The schema version that Database() migrates every database to.
constexpr int kSchemaVersion = 8;

// This process's connection, opened (and the directory and schema made) on first use. A
// connection is never carried across fork: a child opens its own. nullptr on failure (logged).
sqlite3* Database();

// This process waits for the write lock in SQLite's own naps (1 ms and longer) rather than in
// short ones: a process that writes in the background (the delivery process) leaves the lock
// to the host's sends when both wait for it. Its commits also checkpoint the WAL as soon as it
// is long, and the host's only when it is much longer: the sends leave the checkpoints to it.
// For this connection and later ones.
void GiveWayOnWrites();

// How long this process's write transactions have held the write lock, in all, and how many
// of them waited half a millisecond or more to take it (another process held it).
std::chrono::steady_clock::duration WriteLockHeld();
int64_t WriteLockWaits();

// Closes this process's connection, if any (tests, and a host before it exits).
void CloseDatabase();

// One prepared statement; every value is bound, never spliced into the SQL. A statement of
// this process's connection is kept prepared when it goes out of scope (reset, its bindings
// cleared) and is handed out again for the same SQL.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(sqlite3* db, const std::string& sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(int index, const char* text);  // NULL binds SQL NULL
  Statement& Bind(int index, const std::string& text);
  Statement& Bind(int index, int64_t value);
  Statement& BindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_ERROR when preparation failed).
  int Step();
  // Makes the statement ready to step again; the bindings are cleared.
  void Reset();
  int64_t ColumnInt(int column);
  // NULL for SQL NULL.
  const char* ColumnText(int column);

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction (so the busy timeout covers taking the write lock), ROLLBACK
// on destruction unless Commit() succeeded.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();

  bool ok() const { return begun_; }
  bool Commit();

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
  std::chrono::steady_clock::time_point locked_;
};

// A read transaction (a deferred BEGIN that only reads) for its lifetime: several queries see
// one snapshot and take the WAL's read lock once. It never blocks a writer; it must not write.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db);
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  ~ReadTransaction();

 private:
  sqlite3* db_;
  bool begun_ = false;
};

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_STORE_H_
