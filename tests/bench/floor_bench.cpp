// Each handler beside its floor, in the same run, inside the sandbox (scripts/bench):
//   sandbox/wexo-sandbox --build build -- build/bin/floor_bench
// A handler runs through the real host library, resting as "system" as a host process does.
// Its floor is the work that no implementation of the method can avoid, done directly in this
// process: the same files read and parsed with JsonCpp, the same SQLite statements (each
// prepared once) stepped on an open connection, the template file checked, and the credential switches
// that the method must make (bare system calls with ids known beforehand). Counters (CPU time
// of the thread): handler_us and floor_us per call, ratio = handler / floor, and per item
// where a size is given (packages, events, devices).
// One file over 600 lines on purpose: each method's benchmark stands beside its floor, in the
// API's order, and the floor's means at the top serve them all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <json/reader.h>
#include <json/writer.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/service_settings.h"
#include "tests/bench/bench_host.h"
#include "tests/support/pn_test.h"
#include "webapi/host.h"

namespace {

using Clock = std::chrono::steady_clock;
using pn_bench::Host;
using pn_test::J;
using wexo::webapi::CallResult;

// Also bounds the package numbers used elsewhere: BM_FilterList names Pkg1 up to its count,
// BM_Pull takes Pkg1 to Pkg3 and BM_Fire takes Pkg4, so this must stay at 4 or more.
constexpr int kMaxPackages = 100;

// Ends the whole run with status 2, whereas SkipWithError gives up one benchmark and lets the
// others go on.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "floor_bench: %s\n", what.c_str());
  std::exit(2);
}

// ---- The floor's means: bare switches, reads, JsonCpp, SQLite ----------------------------

struct Ids {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Collects all that a switch needs, so that SwitchTo makes no account lookup of its own. An
// unknown account ends the run.
Ids IdsOf(const char* name) {
  const passwd* account = ::getpwnam(name);
  if (account == nullptr) Die(std::string("no account ") + name);
  Ids ids{account->pw_uid, account->pw_gid, {}};
  // In and out: getgrouplist takes the capacity here and leaves the number of groups found. With
  // more than 64 groups it returns -1 and the run ends; otherwise the second resize cuts the list
  // to the real number.
  int count = 64;
  ids.groups.resize(64);
  if (::getgrouplist(name, ids.gid, ids.groups.data(), &count) < 0) Die("getgrouplist");
  ids.groups.resize(static_cast<size_t>(count));
  return ids;
}

const Ids& Root() {
  static const Ids ids = IdsOf("root");
  return ids;
}
const Ids& System() {
  static const Ids ids = IdsOf("system");
  return ids;
}
const Ids& Alice() {
  static const Ids ids = IdsOf("alice");
  return ids;
}

// What ResetCredentialsByName must do once it knows the account.
void SwitchTo(const Ids& ids) {
  // Only the effective ids change, and -1 leaves the real and saved ones alone, which is what lets
  // a later call get root back. A switch from system to alice thus goes through root first,
  // because setting groups and another account's ids needs root's rights.
  if (::geteuid() != 0 && ::setresuid(-1, 0, -1) != 0) Die("setresuid root");
  // The user id comes last: once it is given up, setgroups and setresgid would be refused. A
  // switch that fails halfway ends the run, so no benchmark goes on with mixed credentials.
  if (::setgroups(ids.groups.size(), ids.groups.data()) != 0 || ::setresgid(-1, ids.gid, -1) != 0 ||
      ::setresuid(-1, ids.uid, -1) != 0) {
    Die("switch");
  }
}

// Reads with the credentials in force, so the caller switches first. A file that cannot be opened
// gives the same empty string as an empty file, and Parse turns that into a null value.
std::string Read(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) bytes.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

// False means missing or not reachable with the current effective ids, so this too depends on the
// switch made before it.
bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The reader is built once and reused, since building it is no part of a floor's unavoidable work.
// The outcome of the parse is not passed on: a caller sees a null value for empty text.
Json::Value Parse(const std::string& text) {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value value;
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// An empty indentation takes the compact writer that is kept between calls, as for the JSON in
// database columns. Any other indentation builds a writer for that call, as for the settings file.
std::string Write(const Json::Value& value, const char* indentation) {
  static const std::unique_ptr<Json::StreamWriter> compact = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  if (*indentation == '\0') {
    std::ostringstream out;
    compact->write(value, &out);
    return out.str();
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  return Json::writeString(builder, value);
}

// The value of key="value" in a key/value file.
std::string KeyValue(const std::string& path, const std::string& key) {
  const std::string bytes = Read(path);
  std::string value;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    // The key must stand at the start of the line and be followed at once by the equals sign, so a
    // longer key with the same beginning does not match. The loop runs on to the end of the file,
    // so the last matching line wins.
    if (bytes.compare(start, key.size() + 1, key + "=") == 0) {
      const size_t first = bytes.find('"', start);
      const size_t last = bytes.rfind('"', end);
      // Takes what lies between the line's first and last quote. For displayname="Package 1"
      // followed by qoruidir="ui", the second line starts at 24 and ends at 37, the quotes are at
      // 33 and 36, and substr(34, 2) gives ui. A line without two quotes fails the test, as the
      // searches then leave the line or meet at one quote.
      if (first < last && last < end) value = bytes.substr(first + 1, last - first - 1);
    }
    start = end + 1;
  }
  return value;
}

// The filter file's lines as {tag: targets}.
Json::Value FilterLines(const std::string& bytes) {
  Json::Value filters(Json::objectValue);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const size_t equals = bytes.find('=', start);
    const size_t first = bytes.find('"', start);
    const size_t last = bytes.rfind('"', end);
    // Both searches can run past the line or back before it, so these bounds drop a line that
    // lacks the equals sign or a pair of quotes.
    if (equals < end && first < last && last < end) {
      // The added commas let each target be found as a whole word at either end of the list. From
      // "mail,desktop" comes ",mail,desktop,", where ",mail," and ",desktop," are found and
      // ",mobile," is not: true, false, true.
      const std::string list = "," + bytes.substr(first + 1, last - first - 1) + ",";
      Json::Value& targets = filters[bytes.substr(start, equals - start)];
      for (const char* target : {"mail", "mobile", "desktop"}) {
        targets[target] = list.find(std::string(",") + target + ",") != std::string::npos;
      }
      // The same value for each tag. BM_FilterList's floor copies it into the listed entry
      // together with the three targets.
      targets["warnPercent"] = -1;
    }
    start = end + 1;
  }
  return filters;
}

// The atomic replacement every writer does: lock, temporary file, fsync, rename.
void Replace(const std::string& path, const std::string& bytes) {
  // The lock is on a file of its own because the rename below puts a new file under the path: a
  // lock held on the old file would not keep out a writer that opens the new one.
  const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  // Beside the target, hence on the same file system, which the rename needs to be atomic. mkstemp
  // writes the chosen name into this string, and the rename then uses it.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  struct stat old;
  // mkstemp creates the file with mode 0600, so the old file's mode is carried over before the new
  // one takes its place. Without an old file 0600 stays.
  if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  // The bytes are written and synced before the rename, so that the path names either the whole
  // old content or the whole new one, even after a crash. Closing the lock's descriptor at the end
  // lets the next writer in.
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) Die("write");
  ::fsync(fd);
  ::close(fd);
  ::rename(temp.c_str(), path.c_str());
  ::close(lock);
}

// The one connection that the floors share, opened at the first Get and kept until the process
// ends. Opening it leaves the process as system, so a floor that needs other ids has to switch
// after that first Get.
class Database {
 public:
  static Database& Get() {
    static Database database;
    return database;
  }
  // Each statement is prepared once: preparing is work that a handler need not repeat.
  sqlite3_stmt* Prepare(const char* sql) {
    // A reference into the map, so the prepared statement lands straight in its slot. The key is
    // the SQL text itself: the same text yields the same statement, which therefore cannot serve
    // two overlapping uses.
    sqlite3_stmt*& statement = prepared_[sql];
    if (statement == nullptr &&
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
            SQLITE_OK) {
      Die(sqlite3_errmsg(db_));
    }
    return statement;
  }
  // Ready for the next use.
  static void Done(sqlite3_stmt* statement) {
    // Resetting ends the statement's run and with it any read it held open, but keeps the bound
    // values; those are cleared separately so that none carries over into the next use.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
  void Exec(const char* sql) {
    sqlite3_stmt* statement = Prepare(sql);
    sqlite3_step(statement);
    Done(statement);
  }

 private:
  Database() {
    SwitchTo(System());
    // Without the create flag a missing database is an error here instead of a new empty file
    // without tables.
    if (sqlite3_open_v2(WEXO_NOTIFICATION_DB, &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      Die("cannot open the database");
    }
    // A statement that meets a lock held by another connection waits up to 10 seconds before it
    // gives up, instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
    // A setting of the connection, not of the file, so it has to be made here; the commits of the
    // floors then include the syncing.
    Exec("PRAGMA synchronous = FULL");
  }
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> prepared_;
};

// A NULL column becomes an empty string, because the callers build strings and JSON from the
// pointer. It stays valid only until the statement is stepped or reset, so they copy the text at
// once.
const char* Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// SQLITE_TRANSIENT makes SQLite take its own copy. That is needed because callers pass
// temporaries, such as the result of Write, that are gone before the statement is stepped.
void Bind(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// ---- Measuring ----------------------------------------------------------------------------

// The CPU time this thread has used, in nanoseconds: on a shared machine wall time mostly
// measures the others.
double CpuNs() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Times (CPU) the handler in the benchmark's loop, then the floor as many times; items > 0
// adds the costs per item.
template <class Handler, class Floor>
void Measure(benchmark::State& state, Handler handler, Floor floor, int items = 0) {
  const double begun = CpuNs();
  for (auto _ : state) {
    // A failed call ends the benchmark before any counter is set, so the time of an error path is
    // not reported as the handler's cost.
    if (handler().status != CallResult::Status::kSuccess) {
      state.SkipWithError("the handler failed");
      return;
    }
  }
  const double handlerNs = (CpuNs() - begun) / static_cast<double>(state.iterations());
  // The floor runs as often as the handler did, and at least once, so that the division below has
  // a valid divisor.
  const int64_t runs = std::max<int64_t>(state.iterations(), 1);
  const double floorBegun = CpuNs();
  // Each floor returns a size, an id or a flag from its work, and handing that to DoNotOptimize
  // keeps the compiler from dropping the work.
  for (int64_t i = 0; i < runs; ++i) benchmark::DoNotOptimize(floor());
  // Handlers are called with the process resting as system, so the next benchmark must find it
  // that way whatever the floor last switched to.
  SwitchTo(System());
  const double floorNs = (CpuNs() - floorBegun) / static_cast<double>(runs);
  state.counters["handler_us"] = handlerNs / 1000;
  state.counters["floor_us"] = floorNs / 1000;
  // With 50,000 ns for the handler and 20,000 ns for the floor the counters read 50, 20 and 2.5;
  // with 10 items the costs per item are 5 and 2.
  state.counters["ratio"] = handlerNs / floorNs;
  if (items > 0) {
    state.counters["handler_us_per_item"] = handlerNs / 1000 / items;
    state.counters["floor_us_per_item"] = floorNs / 1000 / items;
  }
}

// ---- The appliance's state ----------------------------------------------------------------

std::string Package(int i) { return "Pkg" + std::to_string(i); }

// kMaxPackages packages like Backup Center, their category and filter files generated.
void MakePackages() {
  // The static's initializer does the work at the first call, so every benchmark can ask for the
  // packages and only the first one in the process makes them.
  static const bool made = [] {
    const std::string templates =
        Read("/var/packages/BackupCenter/target/ui/texts/enu/notification_templates");
    std::string all;
    for (int i = 1; i <= kMaxPackages; ++i) {
      const std::string root = "/var/packages/" + Package(i);
      pn_test::WriteFile(root + "/INFO",
                         "displayname=\"Package " + std::to_string(i) + "\"\nqoruidir=\"ui\"\n");
      pn_test::WriteFile(root + "/target/ui/texts/enu/notification_templates", templates);
      ::mkdir((root + "/etc").c_str(), 0755);
      all += (all.empty() ? "" : ",") + Package(i);
    }
    Json::Value params(Json::objectValue);
    params["packages"] = all;
    // Comes after the loop because it needs each package's INFO, templates and etc directory in
    // place. One call for all packages generates the files now, so that neither the measured
    // handlers nor the floors' existence checks meet a package without them.
    if (Host::Get().Call("admin", "Filter", "list", params).status !=
        CallResult::Status::kSuccess) {
      Die("cannot generate the packages' files");
    }
    return true;
  }();
  (void)made;
}

// ---- Settings -------------------------------------------------------------------------------

constexpr char kSettingsFile[] = "/usr/wexo/etc/preference/alice/notification_event.settings";
constexpr char kPackageRoot[] = "/var/packages/BackupCenter";

// The entry is set beforehand, so that both the handler and the floor have something to find. The
// floor then needs one switch to alice, one read and parse, and the switch back.
void BM_SettingsGet(benchmark::State& state) {
  MakePackages();
  Host::Get().Call(
      "alice", "Settings", "set",
      J(R"({"email_enable": true, "mobile_enable": false, "package": "BackupCenter"})"));
  const Json::Value params = J(R"({"package": "BackupCenter"})");
  Measure(
      state, [&] { return Host::Get().Call("alice", "Settings", "get", params); },
      [] {
        SwitchTo(Alice());
        Json::Value entry = Parse(Read(kSettingsFile))["BackupCenter"];
        SwitchTo(System());
        return entry.size();
      });
}
BENCHMARK(BM_SettingsGet);

void BM_SettingsSet(benchmark::State& state) {
  MakePackages();
  const Json::Value params =
      J(R"({"email_enable": true, "mobile_enable": true, "package": "BackupCenter"})");
  Measure(
      state, [&] { return Host::Get().Call("alice", "Settings", "set", params); },
      [&] {
        // The package must resolve before the user's file takes its entry.
        SwitchTo(Root());
        const std::string ui = KeyValue(std::string(kPackageRoot) + "/INFO", "qoruidir");
        const std::string texts = std::string(kPackageRoot) + "/target/" + ui + "/texts";
        // The two checks stand for the package being known. The result is returned, so it counts
        // as used.
        const bool ok = Exists(texts + "/enu/notification_category") &&
                        Exists(std::string(kPackageRoot) + "/etc/notification_filter.settings");
        SwitchTo(Alice());
        // The whole file is read because Replace writes it anew: entries of other packages have to
        // be carried along, and only the one for BackupCenter is exchanged.
        Json::Value settings = Parse(Read(kSettingsFile));
        settings["BackupCenter"] = params;
        Replace(kSettingsFile, Write(settings, "  ") + "\n");
        SwitchTo(System());
        return ok;
      });
}
BENCHMARK(BM_SettingsSet);

// ---- Filter list over 1, 10, 100 packages ---------------------------------------------------

void BM_FilterList(benchmark::State& state) {
  MakePackages();
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> packages;
  std::string names;
  // Builds the same choice twice, as a list for the floor and as the comma-separated text that the
  // handler takes: for 2 it is "Pkg1,Pkg2".
  for (int i = 1; i <= count; ++i) {
    packages.push_back(Package(i));
    names += (names.empty() ? "" : ",") + Package(i);
  }
  Json::Value params(Json::objectValue);
  params["packages"] = names;
  Measure(
      state, [&] { return Host::Get().Call("alice", "Filter", "list", params); },
      [&] {
        Json::Value answer(Json::objectValue);
        // One switch to root serves all packages, and one switch back follows the loop, so the
        // cost of switching does not grow with the count.
        SwitchTo(Root());
        for (const std::string& package : packages) {
          const std::string root = "/var/packages/" + package;
          const std::string texts =
              root + "/target/" + KeyValue(root + "/INFO", "qoruidir") + "/texts";
          const std::string filterFile = root + "/etc/notification_filter.settings";
          if (!Exists(texts + "/enu/notification_category") || !Exists(filterFile)) continue;
          const Json::Value category = Parse(Read(texts + "/enu/notification_category"));
          const Json::Value filters = FilterLines(Read(filterFile));
          for (const std::string& level : category.getMemberNames()) {
            for (const Json::Value& entry : category[level]) {
              const std::string tag = entry["name"].asString();
              // An entry is listed only if the filter file has a line for its tag.
              if (!filters.isMember(tag)) continue;
              // A copy, since the category is read-only here. With a line
              // BackupFailed="mail,desktop" the entry gains mail and desktop as true, mobile as
              // false, warnPercent as -1 and the package's name, and is added under its own level.
              Json::Value listed = entry;
              for (const std::string& target : filters[tag].getMemberNames()) {
                listed[target] = filters[tag][target];
              }
              listed["pkg_name"] = package;
              answer[level].append(std::move(listed));
            }
          }
        }
        SwitchTo(System());
        return answer.size();
      },
      count);
}
BENCHMARK(BM_FilterList)->Arg(1)->Arg(10)->Arg(kMaxPackages);

// ---- Pull of 10, 100 and the retention's maximum of events ----------------------------------

int RetentionMaximum() {
  return static_cast<int>(wexo::notification::CurrentRetention().keepCount);
}

void BM_Pull(benchmark::State& state) {
  MakePackages();
  const int count = static_cast<int>(state.range(0));
  // One package per size, so that every size pulls exactly its events.
  const std::string package = Package(count == 10 ? 1 : count == 100 ? 2 : 3);
  // The library enters a benchmark function several times while it looks for a fitting number of
  // iterations. Without this memory each entry would log the events again, and the package would
  // hold more than the count by which the costs per item are divided.
  static std::map<std::string, bool> filled;
  if (!filled[package]) {
    PWLIBC_SZHASH values = WLIBCSzHashAlloc(4);
    WLIBCSzHashSetValue(&values, "TASK", "nightly");
    WLIBCSzHashSetValue(&values, "REASON", "disk full");
    ResetCredentialsByName("root", true);
    for (int i = 0; i < count; ++i) {
      if (WEXOSendPersonalNotifiction("BackupFailed", "alice", package.c_str(), &values) < 0) {
        Die("cannot log an event");
      }
    }
    WLIBCSzHashFree(values);
    SwitchTo(System());
    filled[package] = true;
  }
  Json::Value params(Json::objectValue);
  params["package"] = package;
  const std::string templatesFile =
      "/var/packages/" + package + "/target/ui/texts/enu/notification_templates";
  // The message is parsed once, outside the measured part; inside, the floor only checks that the
  // template file is there.
  const std::string message = Parse(Read(templatesFile))["BackupFailed"]["message"].asString();
  // Opens the connection and prepares the statement before the measuring starts. The floor gets it
  // back through the same SQL text, so the two texts must stay identical.
  sqlite3_stmt* select = Database::Get().Prepare(
      "SELECT id, sent_time, tag, user, package, extra_data, message FROM events "
      "WHERE user = ?1 AND package = ?2 AND sent_time >= ?3 "
      "ORDER BY sent_time DESC, id DESC LIMIT ?4");
  Database::Done(select);
  Measure(
      state, [&] { return Host::Get().Call("alice", "android", "pull", params); },
      [&] {
        // The user's language, read with root's rights, then the package and its template.
        SwitchTo(Root());
        const Json::Value personal = Parse(Read("/usr/wexo/etc/preference/alice/usersettings"));
        SwitchTo(System());
        const std::string root = "/var/packages/" + package;
        const std::string texts =
            root + "/target/" + KeyValue(root + "/INFO", "qoruidir") + "/texts";
        const bool ok = Exists(texts + "/enu/notification_category") &&
                        Exists(root + "/etc/notification_filter.settings") && Exists(templatesFile);
        sqlite3_stmt* statement = Database::Get().Prepare(
            "SELECT id, sent_time, tag, user, package, extra_data, message FROM events "
            "WHERE user = ?1 AND package = ?2 AND sent_time >= ?3 "
            "ORDER BY sent_time DESC, id DESC LIMIT ?4");
        Bind(statement, 1, "alice");
        Bind(statement, 2, package);
        // From time 0 on, so no event is left out for its age; only the limit bounds the list.
        sqlite3_bind_int64(statement, 3, 0);
        sqlite3_bind_int64(statement, 4, RetentionMaximum());
        Json::Value list(Json::arrayValue);
        while (sqlite3_step(statement) == SQLITE_ROW) {
          const Json::Value extra = Parse(Text(statement, 5));
          std::string text = message;
          for (const std::string& name : extra.getMemberNames()) {
            const std::string key = "%" + name + "%";
            const std::string value = extra[name].asString();
            // The search goes on behind the inserted value, so a value that contains its own key
            // cannot loop forever. In "Task %TASK% failed" the key is found at 5, its 6 characters
            // become the 7 of "nightly", and the search resumes at 12.
            for (size_t at = text.find(key); at != std::string::npos;
                 at = text.find(key, at + value.size())) {
              text.replace(at, key.size(), value);
            }
          }
          Json::Value item(Json::objectValue);
          item["id"] = sqlite3_column_int(statement, 0);
          item["message"] = text;
          item["sent_time"] = sqlite3_column_int(statement, 1);
          list.append(std::move(item));
        }
        Database::Done(statement);
        Json::Value answer(Json::objectValue);
        // The size has to be taken before the list is moved into the answer.
        answer["count"] = list.size();
        answer["list"] = std::move(list);
        return ok && personal.isObject() ? answer.size() : answer.size();
      },
      count);
}
// RetentionMaximum is called here while the benchmarks are being registered, before main runs.
BENCHMARK(BM_Pull)->Arg(10)->Arg(100)->Arg(RetentionMaximum());

// ---- Device list of 1, 100, 1,000 devices ---------------------------------------------------

void BM_DeviceList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  // Each size has a package of its own, so a listing returns exactly that many devices whichever
  // sizes ran before.
  const std::string package = "Devices" + std::to_string(count);
  // Remembers the pairing across repeated entries into this function, as the map in BM_Pull does
  // for its events.
  static std::map<std::string, bool> paired;
  if (!paired[package]) {
    ResetCredentialsByName("root", true);
    for (int i = 0; i < count; ++i) {
      NDevice* device = nullptr;
      WEXONDeviceAlloc(&device);
      WEXONdeviceSetCString(&device->user, "alice");
      WEXONdeviceSetCString(&device->package, package.c_str());
      WEXONdeviceSetCString(&device->type, "android");
      // The number makes each identity different. Devices are told apart by user, package and
      // identity, as the conflict clause in BM_AndroidPair shows, so equal ones would end up as a
      // single row.
      WEXONdeviceSetCString(&device->identity,
                            ("{\"uuid\":\"" + std::to_string(i) + "\"}").c_str());
      WEXONdeviceSetCString(
          &device->info,
          R"({"android_version":"14","app_version":"2.1","gcm":"g","name":"Phone","registration_id":"r"})");
      if (WEXOPersonalNotifictionDevicePair(device) < 0) Die("cannot pair");
      WEXONDeviceFree(device);
    }
    SwitchTo(System());
    paired[package] = true;
  }
  Json::Value params(Json::objectValue);
  params["package"] = package;
  Measure(
      state, [&] { return Host::Get().Call("alice", "Device", "list", params); },
      [&] {
        // A NULL package would list the devices of all packages; here it is always bound, so only
        // this size's devices come back.
        sqlite3_stmt* statement = Database::Get().Prepare(
            "SELECT id, user, package, identity, type, info FROM devices"
            " WHERE user = ?1 AND (?2 IS NULL OR package = ?2) ORDER BY id");
        Bind(statement, 1, "alice");
        Bind(statement, 2, package);
        Json::Value list(Json::arrayValue);
        while (sqlite3_step(statement) == SQLITE_ROW) {
          Json::Value listed(Json::objectValue);
          listed["id"] = sqlite3_column_int(statement, 0);
          listed["package"] = Text(statement, 2);
          listed["identity"] = Text(statement, 3);
          const Json::Value info = Parse(Text(statement, 5));
          listed["device_name"] = info["name"];
          listed["app_version"] = info["app_version"];
          listed["firmware_version"] = info["android_version"];
          list.append(std::move(listed));
        }
        Database::Done(statement);
        Json::Value answer(Json::objectValue);
        answer["count"] = list.size();
        answer["list"] = std::move(list);
        return answer.size();
      },
      count);
}
BENCHMARK(BM_DeviceList)->Arg(1)->Arg(100)->Arg(1000);

// ---- android pair and update ----------------------------------------------------------------

const Json::Value& PairParams() {
  // Shared with BM_AndroidUpdate, which pairs with the same package and uuid so that its update
  // finds the row.
  static const Json::Value params = J(R"({"package": "BackupCenter", "registration_id": "r",
      "uuid": "bench", "gcm": "g", "app_version": "2.1", "android_version": "14",
      "name": "Phone"})");
  return params;
}

void BM_AndroidPair(benchmark::State& state) {
  const Json::Value& params = PairParams();
  Measure(
      state, [&] { return Host::Get().Call("alice", "android", "pair", params); },
      [&] {
        Json::Value identity(Json::objectValue);
        identity["uuid"] = params["uuid"];
        Json::Value info(Json::objectValue);
        for (const char* member :
             {"registration_id", "gcm", "app_version", "android_version", "name"}) {
          info[member] = params[member];
        }
        // Takes the write lock at the start, so any waiting for another writer happens here and
        // not in the middle of the transaction.
        Database::Get().Exec("BEGIN IMMEDIATE");
        // With the same user, package and identity in each run, at most the first run inserts a
        // row; later ones overwrite its type and info. RETURNING gives the row's id in either
        // case.
        sqlite3_stmt* statement = Database::Get().Prepare(
            "INSERT INTO devices (user, package, identity, type, info)"
            " VALUES (?1, ?2, ?3, ?4, ?5)"
            " ON CONFLICT (user, package, identity)"
            " DO UPDATE SET type = excluded.type, info = excluded.info RETURNING id");
        Bind(statement, 1, "alice");
        Bind(statement, 2, "BackupCenter");
        Bind(statement, 3, Write(identity, ""));
        Bind(statement, 4, "android");
        Bind(statement, 5, Write(info, ""));
        const int id =
            sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
        // The first step delivered the id; this one runs the statement to its end. It is finished
        // and reset before the COMMIT, which SQLite refuses while a writing statement is still
        // under way.
        sqlite3_step(statement);
        Database::Done(statement);
        Database::Get().Exec("COMMIT");
        return id;
      });
}
BENCHMARK(BM_AndroidPair);

void BM_AndroidUpdate(benchmark::State& state) {
  // Makes sure that the device exists, so the benchmark also works when it is run alone.
  Host::Get().Call("alice", "android", "pair", PairParams());
  const Json::Value params = J(R"({"package": "BackupCenter", "uuid": "bench", "name": "New"})");
  Measure(
      state, [&] { return Host::Get().Call("alice", "android", "update", params); },
      [&] {
        Json::Value identity(Json::objectValue);
        identity["uuid"] = params["uuid"];
        sqlite3_stmt* stat = Database::Get().Prepare(
            "SELECT id, type, info FROM devices"
            " WHERE user = ?1 AND package = ?2 AND identity = ?3");
        Bind(stat, 1, "alice");
        Bind(stat, 2, "BackupCenter");
        Bind(stat, 3, Write(identity, ""));
        int id = -1;
        Json::Value info;
        if (sqlite3_step(stat) == SQLITE_ROW) {
          id = sqlite3_column_int(stat, 0);
          info = Parse(Text(stat, 2));
        }
        // Ends the read before the write transaction begins. The id and info are already copied,
        // so nothing is lost by it.
        Database::Done(stat);
        // Only the name changes; registration_id, gcm and the versions stay as they were read,
        // since the UPDATE writes the whole info column. Had no row been found, id would still be
        // -1 and the UPDATE would match nothing.
        info["name"] = params["name"];
        Database::Get().Exec("BEGIN IMMEDIATE");
        sqlite3_stmt* update = Database::Get().Prepare(
            "UPDATE devices SET info = ?1, type = COALESCE(?2, type) WHERE id = ?3 AND user = ?4");
        Bind(update, 1, Write(info, ""));
        // With NULL here COALESCE keeps the stored type, as the update's parameters carry none.
        sqlite3_bind_null(update, 2);
        sqlite3_bind_int(update, 3, id);
        Bind(update, 4, "alice");
        sqlite3_step(update);
        Database::Done(update);
        Database::Get().Exec("COMMIT");
        return id;
      });
}
BENCHMARK(BM_AndroidUpdate);

// ---- fire -------------------------------------------------------------------------------------

// The service's send (template, routing, log and queue) is the method's own work: the floor
// is that call alone, with the table the handler builds.
void BM_Fire(benchmark::State& state) {
  MakePackages();
  // Pkg4 is none of the packages that BM_Pull reads, so the events logged here by handler and
  // floor do not change its counts.
  const Json::Value params = J(R"({"package": "Pkg4", "tag": "BackupFailed",
      "extra_info": {"TASK": "nightly", "REASON": "disk full"}})");
  Measure(
      state, [&] { return Host::Get().Call("alice", "Event", "fire", params); },
      [&] {
        // Built and freed in every run, because the handler also has to turn extra_info into such
        // a table for each call.
        PWLIBC_SZHASH values = WLIBCSzHashAlloc(4);
        WLIBCSzHashSetValue(&values, "TASK", "nightly");
        WLIBCSzHashSetValue(&values, "REASON", "disk full");
        const int id = WEXOSendPersonalNotifiction("BackupFailed", "alice", "Pkg4", &values);
        WLIBCSzHashFree(values);
        return id;
      });
}
BENCHMARK(BM_Fire);

}  // namespace

BENCHMARK_MAIN();
