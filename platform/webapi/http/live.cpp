// The page's notifications over HTTP: parsers, the stream's text and the runner's answers.
#include "webapi/http/live.h"

#include <algorithm>
#include <charconv>

#include "notification/history.h"
#include "webapi/host.h"
#include "webapi/http/channel.h"
#include "webapi/http/inbox.h"
#include "webapi/http/request_parse.h"

namespace wexo::http {
namespace {

// A whole number of at least `low` that fits an event id.
std::optional<int64_t> WholeNumber(const std::string& text, int64_t low) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no leading blanks and stops at the first byte that is not a digit, so "5x"
  // leaves `at` short of `end` and is refused. A number too big for int64_t comes back as an error
  // instead of wrapping.
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end || value < low || value > INT32_MAX) {
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> PositiveId(const std::string& text) { return WholeNumber(text, 1); }

Json::Value ListJson(const std::vector<notification::Notification>& list) {
  Json::Value out(Json::arrayValue);
  for (const notification::Notification& n : list) out.append(notification::ToJson(n));
  return out;
}

}  // namespace

// The cast to unsigned char matters where char is signed: bytes of 0x80 and above, as in UTF-8
// names, would otherwise compare as negative and be refused as control characters.
bool NamesPackage(std::string_view package) {
  return !package.empty() && package.size() <= 255 && package != "." && package != ".." &&
         package.find('/') == std::string_view::npos &&
         std::none_of(package.begin(), package.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::optional<HistoryQuery> ParseHistoryQuery(std::string_view query) {
  // Values come back already decoded, so the checks below see what an escape stands for: "a%2Fb"
  // is refused for its "/" and "a%0Ab" for its line end.
  const auto form = ParseForm(query);
  if (!form) return std::nullopt;
  HistoryQuery out;
  // Names other than these three are passed over, so an unknown parameter does not make the query
  // unusable.
  for (const auto& [name, value] : *form) {
    if (name == "package") {
      if (!value.empty() && !NamesPackage(value)) return std::nullopt;
      out.package = value;
    } else if (name == "before") {
      const auto id = PositiveId(value);
      if (!id) return std::nullopt;
      out.before = *id;
    } else if (name == "limit") {
      const auto limit = PositiveId(value);
      if (!limit) return std::nullopt;
      // The minimum is taken in 64 bits, before the narrowing to int: limit=1000 gives 100.
      out.limit = static_cast<int>(std::min<int64_t>(*limit, notification::kHistoryMaxLimit));
    }
  }
  return out;
}

std::optional<StreamQuery> ParseStreamQuery(std::string_view lastEventIdHeader,
                                            std::string_view query) {
  const auto form = ParseForm(query);
  if (!form) return std::nullopt;
  StreamQuery out;
  const auto last = form->find("last");
  // "last" is checked even when the header will replace it, so header "7" with last=abc is still
  // refused.
  if (last != form->end()) {
    const auto id = WholeNumber(last->second, 0);
    if (!id) return std::nullopt;
    out.after = *id;
  }
  // Runs after "last" so that the header wins. A header of "0" counts as an id and starts the
  // stream after 0, which lists from the beginning, while an empty one leaves what the query gave,
  // or -1.
  if (const auto id = WholeNumber(std::string(lastEventIdHeader), 0)) out.after = *id;
  const auto csrf = form->find("csrf");
  if (csrf != form->end()) out.csrf = csrf->second;
  return out;
}

std::string StreamEvent(const Json::Value& notification) {
  // Compact JSON holds no line end: the data is one line.
  return "id: " + std::to_string(notification["id"].asInt64()) +
         "\nevent: notification\ndata: " + CompactJson(notification) + "\n\n";
}

// Each member's type is tested before it is converted, because jsoncpp throws on a conversion that
// does not fit. A missing member reads as null and takes the default.
Json::Value AnswerHistory(const std::string& user, const Json::Value& message) {
  notification::HistoryPage page;
  const int limit = message["limit"].isInt() ? message["limit"].asInt()
                                             : notification::kHistoryDefaultLimit;
  const int64_t before = message["before"].isInt64() ? message["before"].asInt64() : 0;
  const std::string package = message["package"].isString() ? message["package"].asString() : "";
  if (!notification::ListHistory(user, package, before, limit, &page)) return InternalErrorAnswer();
  Json::Value answer(Json::objectValue);
  answer["list"] = ListJson(page.list);
  // The flags are added in place to the finished list. When that fails the whole answer is an
  // error, so a page never gets notifications without their "read" member.
  if (!AddReadFlags(&answer["list"])) return InternalErrorAnswer();
  answer["more"] = page.more;
  return answer;
}

Json::Value AnswerLive(const std::string& user, const Json::Value& message) {
  std::vector<notification::Notification> list;
  // A missing "after" becomes 0, not -1: it lists from the oldest notification and does not count
  // as a new stream.
  const int64_t after = message["after"].isInt64() ? message["after"].asInt64() : 0;
  if (after < 0) {
    const int64_t latest = notification::LatestEventId();
    if (latest < 0) return InternalErrorAnswer();
    Json::Value answer(Json::objectValue);
    answer["user"] = user;
    answer["list"] = Json::Value(Json::arrayValue);
    answer["last"] = static_cast<Json::Int64>(latest);
    return answer;
  }
  const int limit = message["limit"].isInt()
                        ? std::clamp(message["limit"].asInt(), 1, notification::kHistoryMaxLimit)
                        : notification::kHistoryMaxLimit;
  if (!notification::ListLiveAfter(user, after, limit, &list)) return InternalErrorAnswer();
  Json::Value answer(Json::objectValue);
  answer["user"] = user;
  answer["list"] = ListJson(list);
  // A reconnecting stream may bring back ones already read on another screen.
  if (!AddReadFlags(&answer["list"])) return InternalErrorAnswer();
  // With nothing listed the caller's own position comes back and the next question starts from the
  // same place. After 12 with 13 and 17 listed, it is 17.
  answer["last"] = static_cast<Json::Int64>(list.empty() ? after : list.back().id);
  return answer;
}

void LiveStreams::SetAsk(Ask ask) {
  std::lock_guard<std::mutex> lock(mutex_);
  ask_ = std::move(ask);
}

uint64_t LiveStreams::Add(const std::string& user, const std::string& sid,
                          const std::optional<std::string>& csrf, int64_t last,
                          const StreamLimits& limits, Deliver deliver) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto session = perSession_.find(sid);
  const auto mine = users_.find(user);
  // The limits are tested through find, not operator[], so a refused stream leaves no empty user
  // or session behind. The comparison is with what is open already: at a perSession of 4 the fifth
  // stream is refused.
  if (streams_.size() >= limits.total ||
      (mine != users_.end() && mine->second.streams.size() >= limits.perUser) ||
      (session != perSession_.end() && session->second >= limits.perSession)) {
    return 0;
  }
  // Tokens count up from 1 and are not given twice, which keeps 0 free to mean refused.
  const uint64_t token = next_++;
  // The three maps change together under one lock. Other methods rely on each token in a user's
  // list having its entry in streams_, and Remove undoes all three.
  streams_[token] = {user, sid, csrf, last, std::move(deliver)};
  users_[user].streams.push_back(token);
  ++perSession_[sid];
  return token;
}

void LiveStreams::Remove(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = streams_.find(token);
  if (found == streams_.end()) return;
  const auto user = users_.find(found->second.user);
  // Dropping the user during a question would lose `asking`, and a stream added meanwhile could
  // start a second question beside the first. OnAnswer drops a user left without streams.
  if (user != users_.end()) {
    auto& list = user->second.streams;
    list.erase(std::remove(list.begin(), list.end(), token), list.end());
    // A question under way keeps the user until its answer.
    if (list.empty() && !user->second.asking) users_.erase(user);
  }
  const auto session = perSession_.find(found->second.sid);
  if (session != perSession_.end() && --session->second == 0) perSession_.erase(session);
  // Erased last, since the steps above still read the user and sid from this entry.
  streams_.erase(found);
}

void LiveStreams::Sent(uint64_t token, int64_t last) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = streams_.find(token);
  // The position only moves forward. A late report cannot lower what OnAnswer has set, nor bring
  // back a stream marked as ended with INT64_MAX.
  if (found != streams_.end() && last > found->second.last) found->second.last = last;
}

std::optional<LiveStreams::Question> LiveStreams::NextQuestion(const std::string& user) {
  const auto mine = users_.find(user);
  if (mine == users_.end() || mine->second.asking || !ask_) return std::nullopt;
  const Entry* lowest = nullptr;
  for (uint64_t token : mine->second.streams) {
    const Entry& entry = streams_[token];
    // Streams that already have the newest id are skipped, and so are ended ones, whose last is
    // INT64_MAX. With streams at 3 and 4 and a newest of 5, the question is asked after 3, on the
    // session of the first stream found at 3.
    if (entry.last < mine->second.newest && (lowest == nullptr || entry.last < lowest->last)) {
      lowest = &entry;
    }
  }
  if (lowest == nullptr) return std::nullopt;
  Question question{lowest->sid, lowest->csrf, lowest->last, {}};
  // Sessions of streams that are up to date are included too, so that each of the user's sessions
  // is checked with this one question.
  for (uint64_t token : mine->second.streams) {
    const std::string& sid = streams_[token].sid;
    if (sid != question.sid && std::find(question.otherSids.begin(), question.otherSids.end(),
                                         sid) == question.otherSids.end()) {
      question.otherSids.push_back(sid);
    }
  }
  // Set under the same lock as the decision to ask, so two pushes at once cannot both put a
  // question.
  mine->second.asking = true;
  return question;
}

void LiveStreams::Tell(const std::string& user, int64_t id) {
  std::optional<Question> question;
  Ask ask;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto mine = users_.find(user);
    if (mine == users_.end()) return;
    // Kept even when a question is under way: OnAnswer compares it with the answer's last id to
    // see whether something came in the meantime.
    mine->second.newest = std::max(mine->second.newest, id);
    question = NextQuestion(user);
    ask = ask_;
  }
  if (!question) return;
  const std::string sid = question->sid;
  // Called without the lock, on a copy of ask_: an answer given before this call returns runs
  // OnAnswer, which locks the same non-recursive mutex. The callback holds a plain `this`, so this
  // object must outlive its questions.
  ask(*question, [this, user, sid](Json::Value answer, std::vector<std::string> ended) {
    OnAnswer(user, sid, std::move(answer), ended);
  });
}

void LiveStreams::OnAnswer(const std::string& user, const std::string& sid, Json::Value answer,
                           const std::vector<std::string>& ended) {
  std::vector<Deliver> delivers;
  std::vector<Deliver> endings;
  std::optional<Question> question;
  Ask ask;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto mine = users_.find(user);
    if (mine == users_.end()) return;
    // Cleared before NextQuestion is called below, which gives no question while it is set.
    mine->second.asking = false;
    const Json::Value& read = answer;  // const: reading adds no members
    const bool askedEnded = read["error"].asInt() == webapi::kErrorNoSession;
    for (uint64_t token : mine->second.streams) {
      Entry& entry = streams_[token];
      const bool gone = (askedEnded && entry.sid == sid) ||
                        std::find(ended.begin(), ended.end(), entry.sid) != ended.end();
      if (gone) {
        endings.push_back(entry.deliver);
        // Not asked for again: its stream ends.
        entry.last = INT64_MAX;
      } else {
        delivers.push_back(entry.deliver);
        // What the stream will have sent once it has written this: the next question need
        // not ask for it again. A stream that cannot take it now asks for itself.
        if (read["list"].isArray()) entry.last = std::max(entry.last, read["last"].asInt64());
      }
    }
    // A push that came while asking, beyond what the answer held, is asked for at once; a
    // full batch is not: each stream asks for the rest itself once its client has taken it.
    // An answer without a list (the store could not be read) is not asked again at once.
    const bool listed = read["list"].isArray();
    const bool full = listed && read["list"].size() >= kLiveBatch;
    // If newest is 6 and a short answer ends at 5, the next question goes out after 5. When the
    // asked session has ended, its streams no longer count and the question moves to another
    // session with a stream that lacks something.
    if (askedEnded || (listed && !full && read["last"].asInt64() < mine->second.newest)) {
      question = NextQuestion(user);
    }
    // Comes after NextQuestion, which still needs the user. `mine` is not valid past this point.
    if (mine->second.streams.empty() && !mine->second.asking) users_.erase(mine);
    ask = ask_;
  }
  // `read` refers to `answer`, which is emptied here, so everything taken from it has to be read
  // above. The streams share one copy of the answer.
  const auto shared = std::make_shared<const Json::Value>(std::move(answer));
  // Handlers run outside the lock so that they may call back into Sent or Remove. They are copies,
  // so one can still run just after its stream was removed.
  for (const Deliver& deliver : delivers) deliver(shared);
  if (!endings.empty()) {
    Json::Value noSession(Json::objectValue);
    noSession["error"] = webapi::kErrorNoSession;
    const auto ending = std::make_shared<const Json::Value>(std::move(noSession));
    for (const Deliver& deliver : endings) deliver(ending);
  }
  if (!question) return;
  const std::string next = question->sid;
  ask(*question, [this, user, next](Json::Value again, std::vector<std::string> gone) {
    OnAnswer(user, next, std::move(again), gone);
  });
}

void LiveStreams::Broadcast(const std::string& user,
                            const std::shared_ptr<const Json::Value>& message) {
  std::vector<Deliver> delivers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto mine = users_.find(user);
    if (mine == users_.end()) return;
    // No position changes here: an inbox change has no event id, and the next question starts
    // where it would have anyway.
    for (uint64_t token : mine->second.streams) delivers.push_back(streams_[token].deliver);
  }
  for (const Deliver& deliver : delivers) deliver(message);
}

std::vector<std::string> LiveStreams::SidsOf(const std::string& user) {
  std::vector<std::string> sids;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto mine = users_.find(user);
  if (mine == users_.end()) return sids;
  for (uint64_t token : mine->second.streams) {
    const std::string& sid = streams_[token].sid;
    if (std::find(sids.begin(), sids.end(), sid) == sids.end()) sids.push_back(sid);
  }
  return sids;
}

size_t LiveStreams::End(const std::string& user, const std::vector<std::string>& sids) {
  std::vector<Deliver> endings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto mine = users_.find(user);
    if (mine == users_.end()) return 0;
    for (uint64_t token : mine->second.streams) {
      Entry& entry = streams_[token];
      if (std::find(sids.begin(), sids.end(), entry.sid) == sids.end()) continue;
      // The stream stays registered, and counts against the limits, until its owner calls Remove
      // with its token.
      endings.push_back(entry.deliver);
      entry.last = INT64_MAX;  // not asked for again: its stream ends
    }
  }
  if (endings.empty()) return 0;
  Json::Value noSession(Json::objectValue);
  noSession["error"] = webapi::kErrorNoSession;
  const auto ending = std::make_shared<const Json::Value>(std::move(noSession));
  for (const Deliver& deliver : endings) deliver(ending);
  return endings.size();
}

size_t LiveStreams::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return streams_.size();
}

EventWatcher::EventWatcher() : last_(notification::LatestEventId()) {}

std::vector<Json::Value> EventWatcher::Look() {
  std::vector<Json::Value> pushes;
  // Only a starting point is taken here. Events stored before this look are not pushed, and the
  // next look reports what follows.
  if (last_ < 0) {
    last_ = notification::LatestEventId();  // the store could not be read before
    return pushes;
  }
  std::vector<notification::NewEvent> events;
  // A failed read leaves last_ alone, so the next look covers the same events. If more than 1000
  // are waiting, the rest come with later looks.
  if (!notification::NewEventsAfter(last_, 1000, &events)) return pushes;
  for (const notification::NewEvent& event : events) {
    // Ids are given in the order of the commits (one writer at a time): nothing can come
    // later below the last one looked at.
    last_ = event.id;
    // last_ has already moved past this event, so one not meant for the desktop, such as a
    // mail-only one, is not read again at the next look.
    if (!event.desktop) continue;
    Json::Value push(Json::objectValue);
    push["push"] = "event";
    push["user"] = event.user;
    push["id"] = static_cast<Json::Int64>(event.id);
    pushes.push_back(std::move(push));
  }
  return pushes;
}

}  // namespace wexo::http
