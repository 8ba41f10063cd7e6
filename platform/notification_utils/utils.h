// notification_utils' work on bytes: category files from message templates and filter files
// from category files. Every function here but Main is pure; Main does the file work.
#ifndef WEXO_PLATFORM_NOTIFICATION_UTILS_UTILS_H_
#define WEXO_PLATFORM_NOTIFICATION_UTILS_UTILS_H_

#include <json/value.h>

#include <string>
#include <vector>

namespace notification_utils {

// Parses JSON text that must be an object (nothing after it). False, with the cause in error
// and out untouched, otherwise.
bool ParseObject(const std::string& bytes, Json::Value& out, std::string& error);

// The category file of a templates object: {level: [{"name": tag, "title": title}]}, each
// level sorted by tag. Templates that are not objects or have no text "level" are left out;
// a missing "title" reads as "". Patterns of the title and level are filled from the template's
// "defaults" (a template whose notifications take them from the sender).
Json::Value BuildCategory(const Json::Value& templates);

// Every tag of a category object, in order of levels and then of entries (arrays by index,
// objects by member name); entries that are not objects or have no text "name" are skipped.
std::vector<std::string> CategoryTags(const Json::Value& category);

// The tag's default list of targets for a filter file: its template's "targets" that are
// delivery targets, in the order mail, mobile, desktop; "mail,mobile,desktop" when the
// template has no "targets" array (or there is no template).
std::string DefaultTargets(const Json::Value& templates, const std::string& tag);

// One line of a filter file that names a tag.
struct FilterLine {
  std::string tag;   // the text before the first "=" ("" for a line that starts with it)
  std::string list;  // the text between the first and the last double quote
};

// The filter file's lines that hold an "=" and two double quotes, in file order (a tag may
// come again: readers take its last line). The one reader of the file's line form, for the
// tool and the filter store alike.
std::vector<FilterLine> FilterLines(const std::string& bytes);

// The tags that have a line in a filter file, as FilterLines finds them.
std::vector<std::string> FilterTags(const std::string& bytes);

// Whether a tag can be a filter file's key: not empty, and no "=", double quote or newline,
// which would change where the line's key or value ends, nor a NUL, where the key/value calls
// end it. The tool and the filter store (Filter set) write only such tags.
bool IsFilterKey(const std::string& tag);

// The filter file's bytes with a line tag="list" appended for every tag of `wanted` (tag,
// list) that `existing` lacks (tags that cannot be a key are left out); existing lines stay
// byte for byte. *changed tells whether anything was appended.
std::string SyncFilter(const std::string& existing,
                       const std::vector<std::pair<std::string, std::string>>& wanted,
                       bool* changed);

// The tool; argv as main gets it. Exit status 0 on success, 1 on failure, 2 on a usage error.
int Main(int argc, char** argv);

}  // namespace notification_utils

#endif  // WEXO_PLATFORM_NOTIFICATION_UTILS_UTILS_H_
