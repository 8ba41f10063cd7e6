/*
 * Builds the texts and JSON answers that show an administrator how delivery is doing. The metrics
 * functions turn counters handed in by the caller, and a file the delivery process leaves on disk,
 * into exposition text. The three Answer functions check for an administrator before anything
 * else: the overview joins outbox rows with the mail and push settings, the retry puts one failed
 * row back in the queue, and the test mail starts the delivery process and waits for it. The
 * store, the settings file and the metrics file are what connect this code with that process.
 */
#include "webapi/http/operations.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "accounts/accounts.h"
#include "notification/notification.h"
#include "notification/service_settings.h"
#include "notification/store.h"
#include "webapi/http/channel.h"
#include "wlibc/log.h"

namespace wexo::http {
namespace {

using notification::Database;
using notification::ReadTransaction;
using notification::Statement;

constexpr const char* kKinds[] = {"mail", "push", "browser"};
constexpr int kFailuresShown = 20;
constexpr size_t kMaxProgramOutput = 4096;
constexpr char kServiceAccount[] = "system";

Json::Value Refused() {
  Json::Value answer(Json::objectValue);
  answer["refused"] = true;
  return answer;
}

// A NULL column becomes "", since building a std::string from a null pointer is undefined.
std::string Text(Statement& row, int column) {
  const char* text = row.ColumnText(column);
  return text != nullptr ? text : "";
}

// Returns nothing but the names in kKinds, so a row always lands in a channel the overview has
// already set up. A row whose device is gone has the type "" and counts as push.
std::string Kind(const std::string& channel, const std::string& deviceType) {
  if (channel == "mail") return "mail";
  return deviceType == "browser" ? "browser" : "push";
}

// Each control character a space: a cause is shown on one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text;
}

// The service's settings as the delivery process reads them; null when they do not read.
Json::Value DeliverySettings() {
  wexo::notification::ServiceSettings settings;
  std::string error;
  if (!wexo::notification::ReadServiceSettings(wexo::notification::kServiceSettingsFile,
                                               &settings, &error)) {
    return Json::Value();
  }
  return settings.all;
}

// The mail relays by name with their hosts, as the delivery process would take them: without
// a "mail" member (or relays), one relay "default" on localhost.
std::map<std::string, std::string> RelayHosts(const Json::Value& settings,
                                              std::string* defaultRelay) {
  // Settings that did not read arrive as null; looking up members of a const null value gives null
  // again, so that case ends at the localhost relay too.
  std::map<std::string, std::string> hosts;
  const Json::Value& relays = settings["mail"]["relays"];
  if (relays.isObject()) {
    for (const std::string& name : relays.getMemberNames()) {
      hosts[name] = relays[name]["host"].isString() ? relays[name]["host"].asString() : "";
    }
  }
  if (hosts.empty()) hosts["default"] = "localhost";
  // The name chosen in the settings wins, then the name of a sole relay. With one relay "office"
  // and no choice the default is "office"; with two and no choice it is "default", which need not
  // be in the map.
  const Json::Value& chosen = settings["mail"]["default_relay"];
  *defaultRelay = chosen.isString() ? chosen.asString()
                  : hosts.size() == 1 ? hosts.begin()->first
                                      : "default";
  return hosts;
}

// The receiver's host of a failed delivery, never more: a device URL may hold a token.
std::string ReceiverHost(const std::string& kind, const std::string& deviceInfo,
                         const std::string& provider, const Json::Value& settings,
                         const std::map<std::string, std::string>& relays,
                         const std::string& defaultRelay) {
  if (kind == "mail") {
    // A row without a provider is taken to have gone through the default relay. A relay no longer
    // in the settings gives "".
    const auto relay = relays.find(provider.empty() ? defaultRelay : provider);
    return relay == relays.end() ? "" : relay->second;
  }
  Json::Value info;
  if (!ParseJsonText(deviceInfo, &info) || !info.isObject()) return "";
  const std::string registration =
      info["registration_id"].isString() ? info["registration_id"].asString() : "";
  // A registration that is a URL names its own receiver; one without "://" has no host and falls
  // through to the push relay.
  const std::string host = UrlHost(registration);
  if (!host.empty()) return host;
  // A token: the push relay takes it.
  const Json::Value& relay = settings["push"]["relay_url"];
  return relay.isString() ? UrlHost(relay.asString()) : "";
}

// Runs the delivery process (beside this program) with `args` as "system" for good and
// returns what it printed (at most a few KB) and its exit status; -1 when it did not run.
int RunDeliveryProcess(const std::vector<std::string>& args, std::string* printed) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return -1;
  // readlink writes no terminating zero, so the length it returned bounds the string.
  std::string program(self, static_cast<size_t>(length));
  program = program.substr(0, program.rfind('/') + 1) + "wexo-notifyd";
  const passwd* account = ::getpwnam(kServiceAccount);
  if (account == nullptr) return -1;
  // Looked up and copied before the fork: getpwnam returns static storage, and it is not among the
  // calls that may be made in the child of a threaded process.
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must be complete by now: a later insertion
  // could move the strings and leave argv dangling.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  if (pid == 0) {
    // The worker rests as "system" with root as its real id: the program gets none of it.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // The order matters. Effective root comes first because setting the groups needs it, and the
    // user ids go last because that step gives root up for good, the saved id included. dup2
    // clears close-on-exec on the copies, so the program keeps its standard streams while the
    // pipe's original ends close at exec.
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::seteuid(0) != 0 || ::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(127);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[1024];
  ssize_t n;
  // Reads to the end of the output before waiting, so a child with much to say cannot block on a
  // full pipe while this side waits for it. The end comes only once every write end is closed,
  // which is why the parent gives up its own first.
  while ((n = ::read(out[0], buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // The limit is tested before the append, so the text may pass it by less than one buffer: 4095
    // bytes held plus 1024 read makes 5119. What comes later is read and dropped.
    if (printed->size() < kMaxProgramOutput) printed->append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1, like one that was never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes the labels as they are, so the caller escapes their values first. The labels outcome="ok"
// with the value 3 give name{outcome="ok"} 3.
std::string Series(const std::string& name, const std::string& labels, uint64_t value) {
  return name + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
}

// The format wants these two lines once per name, ahead of its samples.
std::string Family(const char* name, const char* type, const char* help) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A label value with \, " and line ends escaped, as the format wants them.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string UrlHost(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  const size_t start = scheme + 3;
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends the user part, so a name or password never reaches the result:
  // "u:p@Host:443" becomes "Host:443" and in the end "host".
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  // A bracketed IPv6 address has colons of its own, so it is cut at the bracket; cutting at the
  // first colon would leave only its first group.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return "";
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

std::string CallResultLabel(const std::string& answer) {
  // A worker's answer is compact JSON with sorted members: "success" ends the result.
  static const std::string kSuccess = "\"success\":true}}";
  // Comparing the last bytes spares parsing a large successful answer. It depends on the writer's
  // exact form: a success with a space or line end after the braces would miss this test and,
  // having no error code, be labelled "100".
  if (answer.size() >= kSuccess.size() &&
      answer.compare(answer.size() - kSuccess.size(), kSuccess.size(), kSuccess) == 0) {
    return "ok";
  }
  Json::Value parsed;
  // "100" stands for every answer without a usable code, one that is not JSON included.
  if (!ParseJsonText(answer, &parsed) || !parsed.isObject()) return "100";
  const Json::Value& code = parsed["result"]["error"]["code"];
  return code.isInt() ? std::to_string(code.asInt()) : "100";
}

std::string CallMethod(const Json::Value& request) {
  // Absent members read as "" and 0, so a request without them gives "/0/" and not an error.
  return request["api"].asString() + "/" + std::to_string(request["version"].asInt()) + "/" +
         request["method"].asString();
}

std::string CallMethodLabel(const std::string& method, const std::string& result) {
  // No such API, method or version: the caller's words, not ours.
  if (result == "102" || result == "103" || result == "104") return "other";
  return method;
}

std::string DeliveryMetricsText(bool* fresh) {
  *fresh = false;
  std::ifstream in(kDeliveryMetricsFile, std::ios::binary);
  if (!in) return "";
  struct stat st {};
  // A file 20 seconds old is still fresh, one of 21 is not. If stat fails, the text is returned
  // all the same but counts as stale.
  if (::stat(kDeliveryMetricsFile, &st) == 0) {
    *fresh = std::time(nullptr) - st.st_mtime <= kDeliveryMetricsStale.count();
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RunnerMetricsText(const RunnerCounters& counters) {
  std::string out;
  out += Family("wexo_sessions", "gauge", "Sessions open.");
  out += Series("wexo_sessions", "", counters.sessions);
  out += Family("wexo_logins_total", "counter",
                "Logins by outcome (refused: a wrong password; throttled: refused untried).");
  // A fixed list, so that an outcome not seen yet is written as 0 and its series exists from the
  // start. An outcome added to the counters must be added here to be shown.
  for (const char* outcome : {"ok", "refused", "throttled"}) {
    const auto found = counters.logins.find(outcome);
    out += Series("wexo_logins_total", std::string("outcome=\"") + outcome + "\"",
                  found == counters.logins.end() ? 0 : found->second);
  }
  out += Family("wexo_workers", "gauge", "Worker processes of the runner.");
  out += Series("wexo_workers", "", counters.workers);
  out += Family("wexo_workers_busy", "gauge", "Workers running a request.");
  out += Series("wexo_workers_busy", "", counters.busyWorkers);
  out += Family("wexo_calls_total", "counter", "Module calls by method and result.");
  for (const auto& [key, count] : counters.calls) {
    // The method may hold the caller's own words, so both values are escaped; a bare quote would
    // break the whole text for its reader.
    out += Series("wexo_calls_total",
                  "method=\"" + LabelValue(key.first) + "\",result=\"" + LabelValue(key.second) +
                      "\"",
                  count);
  }
  bool fresh = false;
  const std::string delivery = DeliveryMetricsText(&fresh);
  out += Family("wexo_notifyd_up", "gauge",
                "Whether the delivery process wrote its counters lately.");
  // Written in both cases, so that a stopped delivery process shows as 0 and not as a missing
  // series.
  out += Series("wexo_notifyd_up", "", fresh ? 1 : 0);
  // A stale file's counters are no longer true.
  if (fresh) out += delivery;
  return out;
}

std::string HttpMetricsText(size_t streams, size_t connections) {
  return Family("wexo_streams_open", "gauge", "Live streams open.") +
         Series("wexo_streams_open", "", streams) +
         Family("wexo_connections", "gauge", "HTTP connections open.") +
         Series("wexo_connections", "", connections);
}

bool StoreReadable() {
  sqlite3* db = nullptr;
  // Read-only without the create flag: a missing store is a failure and not a new empty file.
  bool ok = sqlite3_open_v2(WEXO_NOTIFICATION_DB, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* statement = nullptr;
  // Opening alone proves little, as SQLite puts off reading the file until a statement needs it;
  // counting the schema's rows forces that read.
  ok = ok && sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &statement,
                                nullptr) == SQLITE_OK;
  ok = ok && sqlite3_step(statement) == SQLITE_ROW;
  // Runs on failure as well: both calls accept null, and a failed open can still leave a handle to
  // close. The statement goes first because sqlite3_close refuses while one is open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ok;
}

Json::Value AnswerDeliveryOverview(const std::string& user) {
  if (!WEXOUserIsAdministrator(user)) return Refused();
  sqlite3* db = Database();
  if (db == nullptr) return InternalErrorAnswer();
  const int64_t now = std::time(nullptr);
  Json::Value answer(Json::objectValue);
  Json::Value& channels = answer["channels"];
  // Every channel gets its five zeros up front, because the queries return no row for a group
  // without deliveries.
  for (const char* kind : kKinds) {
    for (const char* field : {"waiting", "sent_hour", "failed_hour", "sent_day", "failed_day"}) {
      channels[kind][field] = 0;
    }
  }
  const Json::Value settings = DeliverySettings();
  std::string defaultRelay;
  const std::map<std::string, std::string> relays = RelayHosts(settings, &defaultRelay);
  {
    // One snapshot for the three queries, so that a delivery finishing between them is not counted
    // both as waiting and as ended.
    ReadTransaction snapshot(db);
    // On the partial indexes of the due rows and of the finished ones.
    Statement waiting(db,
                      "SELECT d.channel, coalesce(v.type, ''), count(*) FROM deliveries d"
                      " LEFT JOIN devices v ON v.id = d.device_id"
                      " WHERE d.state IN ('pending', 'sending') GROUP BY 1, 2");
    while (waiting.Step() == SQLITE_ROW) {
      // Adds and does not assign, since several groups can fall into one kind: 3 rows of one push
      // device type and 2 without a device make 5 for push.
      Json::Value& counted = channels[Kind(Text(waiting, 0), Text(waiting, 1))]["waiting"];
      counted = counted.asInt64() + waiting.ColumnInt(2);
    }
    // Each comparison is 1 or 0, so sum() counts the matches. A mail sent 30 minutes ago adds to
    // the hour and the day, one sent two hours ago to the day only, and one sent 25 hours ago is
    // not read.
    Statement ended(db,
                    "SELECT d.channel, coalesce(v.type, ''),"
                    " sum(d.state = 'sent' AND d.done_at >= ?1),"
                    " sum(d.state = 'failed' AND d.done_at >= ?1),"
                    " sum(d.state = 'sent'), sum(d.state = 'failed')"
                    " FROM deliveries d LEFT JOIN devices v ON v.id = d.device_id"
                    " WHERE d.done_at IS NOT NULL AND d.done_at >= ?2 GROUP BY 1, 2");
    ended.Bind(1, now - 3600).Bind(2, now - 86400);
    while (ended.Step() == SQLITE_ROW) {
      Json::Value& row = channels[Kind(Text(ended, 0), Text(ended, 1))];
      const char* fields[] = {"sent_hour", "failed_hour", "sent_day", "failed_day"};
      // Column 2 + i belongs to fields[i], so the names must stay in the order of the query's four
      // sums.
      for (int i = 0; i < 4; ++i) row[fields[i]] = row[fields[i]].asInt64() + ended.ColumnInt(2 + i);
    }
    // The newest failures whatever their age, so the list can hold some that failed_day no longer
    // counts. The id settles the order of rows that ended in the same second.
    Statement failures(db,
                       "SELECT d.id, d.channel, coalesce(v.type, ''), coalesce(v.info, ''),"
                       " coalesce(d.provider, ''), coalesce(d.detail, ''), d.done_at, d.user"
                       " FROM deliveries d LEFT JOIN devices v ON v.id = d.device_id"
                       " WHERE d.done_at IS NOT NULL AND d.state = 'failed'"
                       " ORDER BY d.done_at DESC, d.id DESC LIMIT ?1");
    failures.Bind(1, kFailuresShown);
    answer["failures"] = Json::Value(Json::arrayValue);
    while (failures.Step() == SQLITE_ROW) {
      Json::Value failure(Json::objectValue);
      const std::string kind = Kind(Text(failures, 1), Text(failures, 2));
      failure["id"] = static_cast<Json::Int64>(failures.ColumnInt(0));
      failure["channel"] = kind;
      failure["host"] = ReceiverHost(kind, Text(failures, 3), Text(failures, 4), settings, relays,
                                     defaultRelay);
      failure["cause"] = OneLine(Text(failures, 5));
      failure["time"] = static_cast<Json::Int64>(failures.ColumnInt(6));
      failure["user"] = Text(failures, 7);
      answer["failures"].append(failure);
    }
  }
  answer["relays"] = Json::Value(Json::arrayValue);
  for (const auto& [name, host] : relays) {
    Json::Value relay(Json::objectValue);
    relay["name"] = name;
    relay["host"] = host;
    answer["relays"].append(relay);
  }
  return answer;
}

Json::Value AnswerDeliveryRetry(const std::string& user, const Json::Value& request) {
  if (!WEXOUserIsAdministrator(user)) return Refused();
  sqlite3* db = Database();
  if (db == nullptr) return InternalErrorAnswer();
  // Due at once, for one more try: the delivery process claims it as any due row.
  notification::WriteTransaction transaction(db);
  if (!transaction.ok()) return InternalErrorAnswer();
  // The state test leaves a row alone that was sent or put back in the meantime. Clearing done_at
  // takes the row out of the ended counts, and the overview shows it as waiting again.
  Statement retry(db,
                  "UPDATE deliveries SET state = 'pending', next_at = ?1, done_at = NULL"
                  " WHERE id = ?2 AND state = 'failed'");
  retry.Bind(1, static_cast<int64_t>(std::time(nullptr))).Bind(2, request["id"].asInt64());
  if (retry.Step() != SQLITE_DONE) return InternalErrorAnswer();
  // Read straight after the update, because it reports the connection's latest change. No row
  // changed means the id is unknown or its delivery is not failed; both are answered as missing.
  const bool changed = sqlite3_changes(db) == 1;
  if (!transaction.Commit()) return InternalErrorAnswer();
  Json::Value answer(Json::objectValue);
  if (!changed) {
    answer["missing"] = true;
    return answer;
  }
  // Logged after the commit, so the log names no retry that did not take effect.
  WEXO_LOG(LOG_NOTICE, "delivery %lld is tried again at an administrator's word",
           static_cast<long long>(request["id"].asInt64()));
  answer["id"] = request["id"];
  return answer;
}

Json::Value AnswerTestMail(const std::string& user, const Json::Value& request) {
  if (!WEXOUserIsAdministrator(user)) return Refused();
  std::string printed;
  // The relay and the address travel as separate arguments without a shell, so they need no
  // quoting. The worker is held until the process ends.
  const int status = RunDeliveryProcess(
      {"--test-mail", request["relay"].asString(), request["to"].asString()}, &printed);
  Json::Value answer(Json::objectValue);
  answer["accepted"] = status == 0;
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  // Only the first line is shown: "a\r\nb\n" loses its last line end above, is cut to "a\r" here,
  // and OneLine makes the rest a space.
  answer["reply"] = OneLine(printed.substr(0, printed.find('\n')));
  if (status < 0) answer["reply"] = "the delivery process could not be run";
  return answer;
}

}  // namespace wexo::http
