// Message templates: parsing of "notification_templates", a per-process cache of parsed files
// and pattern filling. Internal to the notification service (events.cpp builds the text it
// stores with them); exported for tests and fuzzers.
#ifndef WEXO_PLATFORM_NOTIFICATION_TEMPLATES_H_
#define WEXO_PLATFORM_NOTIFICATION_TEMPLATES_H_

#include <json/value.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "wlibc/wlibc.h"

namespace wexo::notification {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Template {
  std::string title;    // "" when the tag has none
  std::string message;
  std::string level;    // "Information", "Warning", "Important", ...; "" when the tag has none
  // "defaults": the values that fill a pattern the event's own values leave, as "%NAME%"
  // pairs. They let a template take its title, text and level from the sender.
  Pairs defaults;
};
using Templates = std::map<std::string, Template>;

// True for a name that can stand for one directory under another: not empty, not "." or "..",
// no "/" (package names and language names).
bool NamesPlainDirectory(const std::string& name);

// Parses the bytes of a "notification_templates" file: a JSON object with one member per tag.
// A member enters out only when it is an object whose "message" is a string ("title" and
// "level" are taken when they are strings, the string members of a "defaults" object as its
// defaults). False (out empty) when the bytes are not a JSON
// object.
bool ParseTemplates(const char* data, size_t size, Templates* out);

// The tag's template from "<textDir>/<lang>/notification_templates", else from
// "<textDir>/enu/notification_templates" (no such file, not parseable, or no such tag).
// A lang that names no plain directory (empty, ".", "..", holding "/") counts as no file.
// Parsed files are cached per path and reread only when their identity, size or mtime change.
bool FindTemplate(const std::string& textDir, const std::string& lang, const std::string& tag,
                  Template* out);

// Drops every cached file (tests).
void ClearTemplateCache();

// The table's pairs in enumeration order; with `bareAsPattern`, a key without its percent
// signs becomes "%KEY%". Empty keys are left out. An absent table gives no pairs.
Pairs TablePairs(PWLIBC_SZHASH table, bool bareAsPattern);

// The standard pairs: "%HOSTNAME%" with the machine's host name.
Pairs StandardPairs();

// Replaces, pair by pair in order, every occurrence of the key in text by its value (values
// inserted by one pair are not searched again by that pair). The text never grows past a
// working bound far above any display buffer.
void FillPatterns(std::string& text, const Pairs& pairs);

// The template's title, message and level with pairs filled in, then its defaults. A level
// taken from a pattern must be one of "Important", "Warning" or "Information"; else the level
// its defaults give, else "".
void FillTemplate(Template& found, const Pairs& pairs);

// The value's JSON text without white space, non-ASCII text as UTF-8 (not escaped): what is
// stored, signed or sent.
std::string CompactJson(const Json::Value& value);

// text cut to at most maxBytes bytes, never inside a UTF-8 sequence.
std::string CutToFit(const std::string& text, size_t maxBytes);

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_TEMPLATES_H_
