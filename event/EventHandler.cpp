/*
 * Turns logged events into display text by resolving the user's language and the package's text
 * directory through SettingsHandler, loading the event's values into a hash table and having the
 * mail functions fill the tag's template from it. One path renders a whole list with a single
 * language, directory and table, and writes each message as soon as it is ready, so a failure
 * leaves the earlier events rendered. The other renders one event, adds its filter and second
 * text, and writes to the record only after the last step that can fail. In both, a test message
 * uses the system's template and carries the display name of the package that fired it.
 */
#include "event/EventHandler.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/Handler.h"
#include "frame/JsonText.h"
#include "frame/Log.h"
#include "notification/appliance.h"
#include "settings/SettingsHandler.h"
#include "wlibc/owners.h"

namespace {

using wexo::appliance::kTestMail;
using wexo::appliance::kSystemPackage;
constexpr char kDisplayNameKey[] = "displayname";
using wexo::appliance::kHostNameKey;
using wexo::appliance::kSystemTextDir;
constexpr int kTableSize = 1024;
constexpr int kKeyListSize = 512;
// Counts the terminating null, so a rendered message has at most 511 bytes of text.
constexpr int kMessageSize = 512;
constexpr int kFilterSize = 4096;

// Lets a null field be logged with %s or compared with a std::string, neither of which may be
// given a null pointer.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// "%HOSTNAME%" of a test message: the display name of the package that fired it.
void SetHostName(PWLIBC_SZHASH* table, const std::string& name) {
  if (WLIBCSzHashSetValue(table, kHostNameKey, name.c_str()) < 0) {
    PN_LOG("WLIBCSzHashSetValue failed, key:HOSTNAME, value:%s", name.c_str());
  }
}

}  // namespace

// The first event's user and package decide the language and the text directory for the whole
// list, so the list must hold one user's events of one package.
int EventHandler::ConvertEventListToReal(_tag_wexo_nevent_** list) {
  if (list == nullptr) {
    PN_LOG("Wrong input parmeters.");
    return 0;
  }
  _tag_wexo_nevent_* first = *list;
  // An empty list ends here too: it is logged and returns 0 like an incomplete first event.
  if (first == nullptr || first->package == nullptr || first->user == nullptr ||
      first->tag == nullptr) {
    PN_LOG("Wrong input parmeters.");
    return 0;
  }
  wlibc::SzHashOwner table(WLIBCSzHashAlloc(kTableSize));
  if (table.table == nullptr) {
    PN_LOG("Alloc hash failed. Memory not enough?");
    return 0;
  }
  wlibc::SzListOwner keys(WLIBCSzListAlloc(kKeyListSize));
  if (keys.list == nullptr) {
    PN_LOG("Alloc hash failed. Memory not enough?");
    return 0;
  }
  SettingsHandler settings(first->user);
  const std::string lang = settings.GetLang();
  std::string textDir, categoryFile, filterFile;
  if (!settings.GetDirs(first->package, lang, textDir, categoryFile, filterFile)) {
    PN_LOG("Can not get directories failed");
    return 0;
  }
  // Runs before the loop so that an event's own values, set later, replace a pattern of the same
  // key. A failure is only logged, and rendering goes on without these patterns.
  if (WEXOMailGetReplacePattens(&table.table) < 0) PN_LOG("WEXOMailGetReplacePattens failed");

  char message[kMessageSize] = {};
  wlibc::MallocText second;
  // A list is one package's: its INFO file is read once, not once per test message.
  std::string namedPackage;
  std::string displayName;
  // Tells "nothing read yet" from a package whose name is empty, because namedPackage starts out
  // empty as well.
  bool named = false;
  // The table is not cleared between events, so a value stays until a later event sets the same
  // key. If the first event has TASK "a" and the second has no extra data, both read "Backup task
  // a finished."
  for (_tag_wexo_nevent_* event = first; event != nullptr; event = event->next) {
    // Only the first event is checked by the caller's contract; a later one without a tag
    // cannot name a template.
    if (event->tag == nullptr) {
      PN_LOG("Wrong input parmeters.");
      return 0;
    }
    if (event->extra_data != nullptr) WEXOJsonStringToHash(event->extra_data, &table.table);
    const char* templateDir = textDir.c_str();
    if (std::strcmp(event->tag, kTestMail) == 0) {
      if (!named || namedPackage != OrEmpty(event->package)) {
        namedPackage = OrEmpty(event->package);
        displayName = settings.GetPkgInfo(namedPackage, kDisplayNameKey);
        named = true;
      }
      SetHostName(&table.table, displayName);
      // Applies to this event alone, since templateDir is set from textDir again on the next pass.
      templateDir = kSystemTextDir;
    }
    // A failed read ends the conversion: the events before this one already have their new text,
    // while this one and those after it keep the stored text.
    if (WEXOMailReadByTag(lang.c_str(), event->tag, message, kMessageSize, &second.text,
                          &table.table, templateDir) < 0) {
      PN_LOG("Conver real notiifcation message failed.");
      return 0;
    }
    // A '%' that is still there can be a pattern brought in by a value, so the table is applied
    // once more. With TASK set to "%REASON%", this is where the text of REASON gets in.
    if (std::strchr(message, '%') != nullptr) {
      const int count = WLIBCSzHashEnumKey(table.table, &keys.list);
      for (int i = 0; i < count; ++i) {
        const char* key = WLIBCSzListGet(keys.list, i);
        if (key == nullptr) continue;
        const char* value = WLIBCSzHashGetValue(table.table, key);
        if (value == nullptr) continue;
        // A value that makes the text outgrow the buffer is cut to fit kMessageSize.
        WLIBCStrReplace(message, key, value, kMessageSize);
      }
    }
    WEXONeventSetCString(&event->message, message);
  }
  return 1;
}

// Stricter than the list rendering: empty texts are refused as well as null ones.
int EventHandler::ConvertToReal(_tag_wexo_nevent_* event) {
  // The event's texts are checked before anything is built from them.
  if (event == nullptr || IsEmpty(event->user) || IsEmpty(event->package) ||
      IsEmpty(event->tag)) {
    PN_LOG("Wrong parmeters username:%s, package name: %s, tag:%s",
           event != nullptr ? OrEmpty(event->user) : "",
           event != nullptr ? OrEmpty(event->package) : "",
           event != nullptr ? OrEmpty(event->tag) : "");
    return 0;
  }
  char filter[kFilterSize] = {};
  char message[kMessageSize] = {};
  SettingsHandler settings(event->user);
  const std::string lang = settings.GetLang();
  wlibc::SzHashOwner table(WLIBCSzHashAlloc(kTableSize));
  if (table.table == nullptr) {
    PN_LOG("Alloc hash failed. Memory not enough?");
    return 0;
  }
  const bool testMail = std::strcmp(event->tag, kTestMail) == 0;
  std::string textDir, categoryFile, filterFile;
  // For a test message the directories are the system's. The event's own package then supplies
  // only the display name.
  if (!settings.GetDirs(testMail ? kSystemPackage : event->package, lang, textDir, categoryFile,
                        filterFile)) {
    PN_LOG("Can not get directories failed");
    return 0;
  }
  if (testMail) {
    // A test message is not looked up in the filter file, its filter is its own tag.
    std::strcpy(filter, kTestMail);
  } else if (WLIBCFileGetKeyValue(filterFile.c_str(), event->tag, filter, kFilterSize, 0) <= 0) {
    PN_LOG("Can not found filter in the file, %s", filterFile.c_str());
    // A tag without an entry is no failure: the event is still rendered and gets an empty filter.
    std::memset(filter, 0, sizeof(filter));
  }
  Json::Value extra;
  // Extra data that is absent, does not parse or is no object adds no values, and the template's
  // patterns then stay visible in the message.
  if (event->extra_data != nullptr && pn::fromString(extra, event->extra_data) &&
      extra.isObject()) {
    for (const std::string& name : extra.getMemberNames()) {
      const std::string value = pn::ValueText(extra[name]);
      if (WLIBCSzHashSetValue(&table.table, name.c_str(), value.c_str()) < 0) {
        PN_LOG("WLIBCSzHashSetValue failed, key:%s, value:%s", name.c_str(), value.c_str());
      }
    }
  }
  // Set after the extra data, so the display name wins over a value stored there under the same
  // key.
  if (testMail) SetHostName(&table.table, settings.GetPkgInfo(event->package, kDisplayNameKey));

  wlibc::MallocText second;
  if (WEXOMailReadByTagAndConvertRealEx(lang.c_str(), event->tag, message, kMessageSize,
                                        &second.text, &table.table, textDir.c_str()) < 0) {
    PN_LOG("Conver real notiifcation message failed.");
    return 0;
  }
  // The record is changed only from here on, after the last return of 0, which is what leaves it
  // untouched on failure.
  WEXONeventSetCString(&event->filter, filter);
  WEXONeventSetCString(&event->second_text, second.text);
  WEXONeventSetCString(&event->message, message);
  return 1;
}
