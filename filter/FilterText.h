// The filter file's lines as the store reads them, kept apart from the file so that the parser
// is a pure function of the file's bytes.
#ifndef PN_FILTER_FILTERTEXT_H_
#define PN_FILTER_FILTERTEXT_H_

#include <json/value.h>

#include <string>

namespace pn {

// {tag: {"mail", "mobile", "desktop": bool, "warnPercent": -1}} for every line that holds an
// "=" and two double quotes (notification_utils::FilterLines); the tag is the text before the
// first "=", the stored list the text between the first and the last double quote. A later line replaces an earlier one of
// the same tag; a line that starts with "=" is the empty tag. Null when no line qualifies.
Json::Value ParseFilterText(const std::string& bytes);

}  // namespace pn

#endif  // PN_FILTER_FILTERTEXT_H_
