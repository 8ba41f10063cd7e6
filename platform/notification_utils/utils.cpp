/*
 * Carries notification tags from message templates to filter file text. ParseObject turns bytes
 * into a JSON object, BuildCategory groups the templates by level, and CategoryTags reads the tags
 * back out of that shape. DefaultTargets gives a tag its list, and SyncFilter appends the pairs
 * that the existing text lacks, finding present tags through FilterTags and so FilterLines. No
 * state is kept between calls, so the caller passes each result on to the next step.
 */
#include "notification_utils/utils.h"

#include <json/reader.h>

#include <exception>
#include <memory>
#include <set>
#include <utility>

namespace notification_utils {
namespace {

// DefaultTargets walks this array and not the template's list, so its order is the order written:
// ["desktop", "mail"] gives "mail,desktop", and a repeated target appears once.
const char* const kTargets[] = {"mail", "mobile", "desktop"};

// text with every "%NAME%" of a string member NAME of defaults replaced by its value.
std::string WithDefaults(std::string text, const Json::Value& defaults) {
  if (!defaults.isObject() || text.find('%') == std::string::npos) return text;
  // Names are taken in sorted order, one pass each, so a value may bring in the pattern of a later
  // name: with A = "%B%" and B = "x", "%A%" ends as "x".
  for (const std::string& name : defaults.getMemberNames()) {
    if (name.empty() || !defaults[name].isString()) continue;
    const std::string pattern = "%" + name + "%";
    const std::string value = defaults[name].asString();
    // The search goes on behind the inserted value; a value holding its own pattern, such as A =
    // "<%A%>", would otherwise be replaced forever.
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + value.size())) {
      text.replace(at, pattern.size(), value);
    }
  }
  return text;
}

}  // namespace

bool IsFilterKey(const std::string& tag) {
  // The length 4 is needed because the set starts with a NUL: without it the string would be empty
  // and no character would be refused.
  return !tag.empty() && tag.find_first_of(std::string("\0=\"\n", 4)) == std::string::npos;
}

bool ParseObject(const std::string& bytes, Json::Value& out, std::string& error) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Parsed into a local first, so that out changes only once the text has proved to be an object.
  Json::Value parsed;
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &parsed, &error)) return false;
  } catch (const std::exception& e) {  // nesting beyond the reader's stack limit throws
    error = e.what();
    return false;
  }
  if (!parsed.isObject()) {
    error = "not a JSON object";
    return false;
  }
  out = std::move(parsed);
  return true;
}

Json::Value BuildCategory(const Json::Value& templates) {
  Json::Value category(Json::objectValue);
  if (!templates.isObject()) return category;
  for (const std::string& tag : templates.getMemberNames()) {
    const Json::Value& entry = templates[tag];
    // The object check comes first because a lookup by name needs an object; a missing "level"
    // reads as null and fails isString.
    if (tag.empty() || !entry.isObject() || !entry["level"].isString()) continue;
    // A template that takes its title and level from the sender lists its defaults.
    const Json::Value& defaults = entry["defaults"];
    Json::Value item(Json::objectValue);
    item["name"] = tag;
    const std::string title = entry["title"].isString() ? entry["title"].asString() : "";
    item["title"] = WithDefaults(title, defaults);
    // Grouping uses the filled level, so "%L%" with the default L = "Information" joins the
    // templates that say "Information" outright. The first append makes the array.
    category[WithDefaults(entry["level"].asString(), defaults)].append(item);
  }
  return category;
}

std::vector<std::string> CategoryTags(const Json::Value& category) {
  std::vector<std::string> tags;
  if (!category.isObject()) return tags;
  auto take = [&tags](const Json::Value& entry) {
    if (!entry.isObject() || !entry["name"].isString()) return;
    const std::string name = entry["name"].asString();
    if (!name.empty()) tags.push_back(name);
  };
  for (const std::string& level : category.getMemberNames()) {
    const Json::Value& container = category[level];
    if (container.isArray()) {
      for (const Json::Value& entry : container) take(entry);
    } else if (container.isObject()) {
      for (const std::string& key : container.getMemberNames()) take(container[key]);
    }
  }
  return tags;
}

std::string DefaultTargets(const Json::Value& templates, const std::string& tag) {
  const Json::Value* targets = nullptr;
  if (templates.isObject() && templates[tag].isObject() && templates[tag]["targets"].isArray()) {
    targets = &templates[tag]["targets"];
  }
  std::string list;
  for (const char* target : kTargets) {
    // No "targets" array turns everything on, while an empty array turns nothing on and gives "".
    bool on = targets == nullptr;
    if (targets != nullptr) {
      for (const Json::Value& name : *targets) {
        if (name.isString() && name.asString() == target) on = true;
      }
    }
    if (!on) continue;
    if (!list.empty()) list += ',';
    list += target;
  }
  return list;
}

std::vector<FilterLine> FilterLines(const std::string& bytes) {
  std::vector<FilterLine> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    const size_t equals = line.find('=');
    const size_t firstQuote = line.find('"');
    const size_t lastQuote = line.rfind('"');
    // A single quote is found from both ends at the same place, so "<=" drops that line too.
    if (equals == std::string::npos || firstQuote == std::string::npos || lastQuote <= firstQuote) {
      continue;
    }
    lines.push_back(
        {line.substr(0, equals), line.substr(firstQuote + 1, lastQuote - firstQuote - 1)});
  }
  return lines;
}

std::vector<std::string> FilterTags(const std::string& bytes) {
  std::vector<std::string> tags;
  for (FilterLine& line : FilterLines(bytes)) tags.push_back(std::move(line.tag));
  return tags;
}

std::string SyncFilter(const std::string& existing,
                       const std::vector<std::pair<std::string, std::string>>& wanted,
                       bool* changed) {
  const std::vector<std::string> present = FilterTags(existing);
  std::set<std::string> have(present.begin(), present.end());
  std::string result = existing;
  *changed = false;
  for (const auto& [tag, list] : wanted) {
    // The insert both tests and records the tag, so of a tag wanted twice the first list wins.
    if (!IsFilterKey(tag) || !have.insert(tag).second) continue;
    // Without this newline, appending B="" to A="x" would leave one line, read as tag A with the
    // list x"B=".
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += tag + "=\"" + list + "\"\n";
    *changed = true;
  }
  return result;
}

}  // namespace notification_utils
