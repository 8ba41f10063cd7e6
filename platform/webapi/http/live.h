// The page's notifications over HTTP: the history route (GET /webapi/notifications) and the
// live stream of Server-Sent Events (GET /webapi/events). The parsers and the event text are
// pure functions of their bytes; the answers are built by the runner, which reads the store.
#ifndef WEXO_PLATFORM_WEBAPI_HTTP_LIVE_H_
#define WEXO_PLATFORM_WEBAPI_HTTP_LIVE_H_

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

namespace wexo::http {

// Whether a query or body value can name a package: 1 to 255 bytes, no "/", no control
// characters, not "." or "..".
bool NamesPackage(std::string_view package);

// Of GET /webapi/notifications?package=ID&before=EVENT_ID&limit=N.
struct HistoryQuery {
  std::string package;  // "" for every package
  int64_t before = 0;   // 0 for none
  int limit = 20;       // 1 to 100
};

// From the query text (after "?"). A limit beyond 100 is 100. None when a value is not usable:
// before or limit not a whole number above 0, a package that names no package.
std::optional<HistoryQuery> ParseHistoryQuery(std::string_view query);

// Of GET /webapi/events?last=ID&csrf=TOKEN, with the stream's Last-Event-ID header.
struct StreamQuery {
  int64_t after = -1;  // the id after which the stream starts; -1: with what comes from now on
  std::string csrf;    // the token of a cookie session (a stream cannot send headers)
};

// The Last-Event-ID header wins over "last"; a header that holds no whole number is ignored
// (a browser sends back whatever id it was given). None when the query is not usable: it does
// not parse, or its "last" is no whole number.
std::optional<StreamQuery> ParseStreamQuery(std::string_view lastEventIdHeader,
                                            std::string_view query);

// One notification as an event of the stream: "id: N\nevent: notification\ndata: JSON\n\n".
std::string StreamEvent(const Json::Value& notification);

// What a stream asks the runner for at a time, and so all it holds for a client.
constexpr Json::ArrayIndex kLiveBatch = 16;

// What keeps a quiet stream open.
constexpr std::string_view kStreamKeepAlive = ": keep-alive\n\n";

// How many streams may be open: of one session, of one user, in all.
struct StreamLimits {
  size_t perSession = 4;
  size_t perUser = 16;
  size_t total = 384;
};

// The open streams of the HTTP process, by user. A push "new event for user U, id N" becomes
// one question for U's notifications after the lowest id any of U's streams has sent, and
// its answer is handed to each of them; a stream takes what it has not had yet. Thread-safe.
class LiveStreams {
 public:
  // The runner's answer to the live question ({"list", "last"}, or {"error"}).
  using Deliver = std::function<void(const std::shared_ptr<const Json::Value>& answer)>;
  // One question for a user: the session to ask on (one of her streams'), the id after which
  // to list, and the other sessions of her streams, to be checked alongside.
  struct Question {
    std::string sid;
    std::optional<std::string> csrf;
    int64_t after = 0;
    std::vector<std::string> otherSids;
  };
  // Puts the question to the runner and calls `done` with its answer and the sessions of
  // `otherSids` that have ended.
  using Answered = std::function<void(Json::Value answer, std::vector<std::string> ended)>;
  using Ask = std::function<void(const Question& question, Answered done)>;

  // How pushes become questions; set before the first stream.
  void SetAsk(Ask ask);
  // Registers a stream of `user` on the session `sid` that has sent everything up to `last`;
  // the token removes it again. 0 (and nothing registered) when that stream would pass one of
  // the limits.
  uint64_t Add(const std::string& user, const std::string& sid,
               const std::optional<std::string>& csrf, int64_t last, const StreamLimits& limits,
               Deliver deliver);
  // The stream of `token` is gone; an unknown token changes nothing.
  void Remove(uint64_t token);
  // The stream has sent everything up to `last`.
  void Sent(uint64_t token, int64_t last);
  // A new event `id` for `user`: asks for her streams, once, unless a question is under way
  // (then it is asked again when that one is answered).
  void Tell(const std::string& user, int64_t id);
  // How many streams are open (for the metrics).
  size_t Count();
  // Hands `message` (a change of the user's inbox, {"change": ...}) to each of her streams.
  void Broadcast(const std::string& user, const std::shared_ptr<const Json::Value>& message);
  // The credentials (SIDs, or what stands for them) of the user's open streams, each once.
  std::vector<std::string> SidsOf(const std::string& user);
  // Ends the user's streams on any of `sids`, as a session that ended ends them; how many.
  size_t End(const std::string& user, const std::vector<std::string>& sids);

 private:
  struct Entry {
    std::string user;
    std::string sid;
    std::optional<std::string> csrf;
    int64_t last = 0;
    Deliver deliver;
  };
  struct User {
    std::vector<uint64_t> streams;
    int64_t newest = 0;  // the newest id pushed
    bool asking = false;
  };
  // Under the lock: the question for `user`, when one of her streams lacks her newest event.
  std::optional<Question> NextQuestion(const std::string& user);
  void OnAnswer(const std::string& user, const std::string& sid, Json::Value answer,
                const std::vector<std::string>& ended);

  std::mutex mutex_;
  Ask ask_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, Entry> streams_;
  std::unordered_map<std::string, User> users_;
  std::unordered_map<std::string, size_t> perSession_;
};

// ---- The runner's side ----

// {"list": [notification...], "more": bool} for the user, {"error": 100} when the store
// cannot be read. message holds "package", "before", "limit" as HistoryQuery.
Json::Value AnswerHistory(const std::string& user, const Json::Value& message);

// {"user": user, "list": [notification...], "last": N}: the user's notifications for the page
// with an id above message["after"], oldest first, at most message["limit"] (at most 100), and
// the id to go on from; an "after" below 0 asks for none, only the store's newest id (a new
// stream). {"error": 100} when the store cannot be read.
Json::Value AnswerLive(const std::string& user, const Json::Value& message);

// Finds the events that the store gained since the last look, for the pushes "new event for
// user U, id N" to the HTTP process. One query per look, whatever the number of streams.
class EventWatcher {
 public:
  // Starts after the store's current newest event.
  EventWatcher();
  // {"push": "event", "user": U, "id": N} for each new event a page shows, oldest first.
  std::vector<Json::Value> Look();

 private:
  int64_t last_ = -1;
};

}  // namespace wexo::http

#endif  // WEXO_PLATFORM_WEBAPI_HTTP_LIVE_H_
