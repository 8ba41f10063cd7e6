// Message templates: "<dir>/<lang>/notification_templates" with its "enu" fallback, the
// replacement patterns and the values of an event.
#include "notification/templates.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "notification/appliance.h"
#include "notification/notification.h"
#include "wlibc/file_check_scope.h"
#include "wlibc/file_stamp.h"
#include "wlibc/owners.h"

namespace wexo::notification {
namespace {

using wexo::appliance::kFallbackLang;
constexpr char kTemplatesFile[] = "notification_templates";
using wexo::appliance::kHostNameKey;
// A templates file is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxFileSize = 4 << 20;
// Pattern values may hold patterns again; this bounds what a chain of them can grow to.
constexpr size_t kMaxWorkingText = 64 << 10;
constexpr size_t kMaxCachedFiles = 64;

std::unique_ptr<Json::CharReader> MakeReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool ParseJson(const char* data, size_t size, Json::Value* out) {
  // Built once per thread: every event of a pull parses its values.
  thread_local const std::unique_ptr<Json::CharReader> reader = MakeReader();
  std::string errors;
  try {
    return reader->parse(data, data + size, out, &errors);
  } catch (const std::exception&) {  // e.g. nesting beyond the reader's stack limit
    return false;
  }
}

// The levels a sender may choose: those the categories are listed under.
bool IsKnownLevel(const std::string& level) {
  return level == "Important" || level == "Warning" || level == "Information";
}

// A value's text for a pattern: a string is itself, anything else its compact JSON text.
std::string ValueText(const Json::Value& value) {
  return value.isString() ? value.asString() : CompactJson(value);
}


// One parsed file with what identifies its content on disk.
struct CachedFile {
  wlibc::FileStamp stamp;
  std::shared_ptr<const Templates> templates;  // nullptr: no readable file at the last check
  uint64_t checkedIn = 0;                      // the file check scope of the last check
};

bool SameFile(const CachedFile& cached, const struct stat& st) {
  return cached.stamp == wlibc::FileStamp::FromStat(st);
}

std::mutex gCacheMutex;
std::map<std::string, CachedFile> gCache;

bool ReadAll(int fd, off_t size, std::string* out) {
  out->resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd, &(*out)[done], out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrank while read: take what is there
    done += static_cast<size_t>(n);
  }
  out->resize(done);
  return true;
}

void Keep(const std::string& path, CachedFile entry) {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  if (gCache.size() >= kMaxCachedFiles && gCache.find(path) == gCache.end()) gCache.clear();
  gCache[path] = std::move(entry);
}

// No readable file at path: remembered for the rest of the scope only (a language without a
// file of its own is looked for once per pull, not once per event).
std::shared_ptr<const Templates> Missing(const std::string& path, uint64_t scope) {
  if (scope != 0) {
    CachedFile entry;
    entry.checkedIn = scope;
    Keep(path, std::move(entry));
  }
  return nullptr;
}

// The parsed file at path: from the cache when the file is unchanged, else read afresh.
// nullptr when there is no readable regular file (a file that does not parse gives an empty
// set of templates, cached like any other). Inside a file check scope the file is looked at
// once: a pull reads the same file for each of its events.
std::shared_ptr<const Templates> LoadTemplates(const std::string& path) {
  const uint64_t scope = wlibc::CurrentFileCheckScope();
  if (scope != 0) {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    auto found = gCache.find(path);
    if (found != gCache.end() && found->second.checkedIn == scope) return found->second.templates;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Missing(path, scope);
  {
    std::lock_guard<std::mutex> lock(gCacheMutex);
    auto found = gCache.find(path);
    if (found != gCache.end() && found->second.templates != nullptr &&
        SameFile(found->second, st)) {
      found->second.checkedIn = scope;
      return found->second.templates;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Missing(path, scope);
  std::string bytes;
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize &&
                    ReadAll(fd, st.st_size, &bytes);
  ::close(fd);
  if (!read) return Missing(path, scope);
  auto templates = std::make_shared<Templates>();
  ParseTemplates(bytes.data(), bytes.size(), templates.get());

  CachedFile entry;
  entry.stamp = wlibc::FileStamp::FromStat(st);
  entry.templates = templates;
  entry.checkedIn = scope;
  Keep(path, std::move(entry));
  return templates;
}

bool FindIn(const std::string& textDir, const std::string& lang, const std::string& tag,
            Template* out) {
  std::shared_ptr<const Templates> templates =
      LoadTemplates(textDir + "/" + lang + "/" + kTemplatesFile);
  if (templates == nullptr) return false;
  auto found = templates->find(tag);
  if (found == templates->end()) return false;
  *out = found->second;
  return true;
}

// The template read shared by both entries: the tag's title and message with the pairs
// filled in; the message into buf cut to fit, the title into *second.
int ReadTemplate(const char* lang, const char* tag, char* buf, int size, char** second,
                 PWLIBC_SZHASH* table, const char* textDir, bool finish) {
  if (tag == nullptr || buf == nullptr || size <= 0 || textDir == nullptr) return -1;
  Template found;
  if (!FindTemplate(textDir, lang != nullptr ? lang : "", tag, &found)) return -1;
  Pairs pairs = TablePairs(table != nullptr ? *table : nullptr, finish);
  if (finish) {
    Pairs standard = StandardPairs();
    pairs.insert(pairs.end(), standard.begin(), standard.end());
  }
  FillTemplate(found, pairs);
  if (second != nullptr) {
    char* title = ::strdup(found.title.c_str());
    if (title == nullptr) return -1;
    std::free(*second);
    *second = title;
  }
  const std::string message = CutToFit(found.message, static_cast<size_t>(size) - 1);
  std::memcpy(buf, message.c_str(), message.size() + 1);
  return static_cast<int>(message.size());
}

}  // namespace

bool NamesPlainDirectory(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool ParseTemplates(const char* data, size_t size, Templates* out) {
  out->clear();
  Json::Value root;
  if (data == nullptr || !ParseJson(data, size, &root) || !root.isObject()) return false;
  for (auto member = root.begin(); member != root.end(); ++member) {
    const Json::Value& entry = *member;
    if (!entry.isObject() || !entry["message"].isString()) continue;
    Template parsed;
    parsed.message = entry["message"].asString();
    if (entry["title"].isString()) parsed.title = entry["title"].asString();
    if (entry["level"].isString()) parsed.level = entry["level"].asString();
    const Json::Value& defaults = entry["defaults"];
    if (defaults.isObject()) {
      for (auto value = defaults.begin(); value != defaults.end(); ++value) {
        if (value->isString() && !value.name().empty()) {
          parsed.defaults.emplace_back("%" + value.name() + "%", value->asString());
        }
      }
    }
    (*out)[member.name()] = std::move(parsed);
  }
  return true;
}

bool FindTemplate(const std::string& textDir, const std::string& lang, const std::string& tag,
                  Template* out) {
  if (NamesPlainDirectory(lang) && lang != kFallbackLang && FindIn(textDir, lang, tag, out)) {
    return true;
  }
  return FindIn(textDir, kFallbackLang, tag, out);
}

void ClearTemplateCache() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  gCache.clear();
}

Pairs TablePairs(PWLIBC_SZHASH table, bool bareAsPattern) {
  Pairs pairs;
  if (table == nullptr) return pairs;
  wlibc::SzListOwner keys;
  const int count = WLIBCSzHashEnumKey(table, &keys.list);
  for (int i = 0; i < count; ++i) {
    const char* key = WLIBCSzListGet(keys.list, i);
    const char* value = key != nullptr ? WLIBCSzHashGetValue(table, key) : nullptr;
    if (key == nullptr || value == nullptr || *key == '\0') continue;
    std::string pattern = key;
    const bool hasPercents =
        pattern.size() >= 2 && pattern.front() == '%' && pattern.back() == '%';
    if (bareAsPattern && !hasPercents) pattern = "%" + pattern + "%";
    pairs.emplace_back(std::move(pattern), value);
  }
  return pairs;
}

Pairs StandardPairs() {
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return {{kHostNameKey, host}};
}

void FillPatterns(std::string& text, const Pairs& pairs) {
  for (const auto& [key, value] : pairs) {
    if (key.empty() || text.find(key) == std::string::npos) continue;
    std::string filled;
    size_t from = 0;
    size_t at;
    while ((at = text.find(key, from)) != std::string::npos && filled.size() <= kMaxWorkingText) {
      filled.append(text, from, at - from).append(value);
      from = at + key.size();
    }
    filled.append(text, from, std::string::npos);
    if (filled.size() > kMaxWorkingText) filled = CutToFit(filled, kMaxWorkingText);
    text = std::move(filled);
  }
}

void FillTemplate(Template& found, const Pairs& pairs) {
  FillPatterns(found.message, pairs);
  FillPatterns(found.message, found.defaults);
  FillPatterns(found.title, pairs);
  FillPatterns(found.title, found.defaults);
  if (found.level.find('%') == std::string::npos) return;  // a fixed level
  std::string fallback = found.level;
  FillPatterns(found.level, pairs);
  FillPatterns(found.level, found.defaults);
  if (IsKnownLevel(found.level)) return;
  FillPatterns(fallback, found.defaults);
  found.level = IsKnownLevel(fallback) ? fallback : std::string();
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string CutToFit(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  // Back off to the lead byte of a sequence that the cut would split.
  for (int step = 0; step < 3 && cut > 0 &&
                     (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++step) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = maxBytes;  // not UTF-8
  return text.substr(0, cut);
}

}  // namespace wexo::notification

using namespace wexo::notification;

extern "C" {

int WEXOMailGetReplacePattens(PWLIBC_SZHASH* table) {
  if (table == nullptr || *table == nullptr) return -1;
  for (const auto& [key, value] : StandardPairs()) {
    if (WLIBCSzHashSetValue(table, key.c_str(), value.c_str()) < 0) return -1;
  }
  return 0;
}

int WEXOJsonStringToHash(const char* json, PWLIBC_SZHASH* table) {
  if (json == nullptr || table == nullptr || *table == nullptr) return -1;
  Json::Value root;
  if (!ParseJson(json, std::strlen(json), &root) || !root.isObject()) return -1;
  int result = 0;
  for (auto member = root.begin(); member != root.end(); ++member) {
    const std::string key = "%" + member.name() + "%";
    if (WLIBCSzHashSetValue(table, key.c_str(), ValueText(*member).c_str()) < 0) result = -1;
  }
  return result;
}

int WEXOMailReadByTag(const char* lang, const char* tag, char* buf, int size, char** second,
                      PWLIBC_SZHASH* table, const char* textDir) {
  return ReadTemplate(lang, tag, buf, size, second, table, textDir, false);
}

int WEXOMailReadByTagAndConvertRealEx(const char* lang, const char* tag, char* buf, int size,
                                      char** second, PWLIBC_SZHASH* table, const char* textDir) {
  return ReadTemplate(lang, tag, buf, size, second, table, textDir, true);
}

}  // extern "C"
