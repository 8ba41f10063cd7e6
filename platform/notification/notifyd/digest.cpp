/*
 * Merges the rendered items of a digest into the one title, text and level that go out for them.
 * ComposeDigest settles the language and the placeholder values once, then lists the items for a
 * mail or counts them by kind for any other channel. The items' texts and `pageUrl` must be filled
 * in before the call. Nothing from the text files is cached, so each phrase looked up reads them
 * again.
 */
#include "notification/notifyd/digest.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notification/render.h"
#include "notification/templates.h"
#include "wlibc/wlibc.h"

namespace wexo::notifyd {
namespace {

constexpr char kTextDir[] = "/usr/wexo/wexoman/webman/texts/";
constexpr char kFileName[] = "/notification_digest";

const std::map<std::string, std::string>& English() {
  static const std::map<std::string, std::string> texts = {
      {"MailSubject", "%COUNT% notifications from %HOSTNAME%"},
      {"MailIntro", "%COUNT% notifications, the newest first:"},
      {"PageLink", "All of them on your page: %URL%"},
      {"PushTitle", "%COUNT% notifications"},
  };
  return texts;
}

notification::Templates Read(const std::string& lang) {
  notification::Templates templates;
  // The language becomes part of a path, so it is checked before the path is built; a rejected one
  // gives no templates, and TextOf moves on to its next choice.
  if (!notification::NamesPlainDirectory(lang)) return templates;
  size_t size = 0;
  const std::unique_ptr<char, decltype(&std::free)> bytes(
      WLIBCFileReadSmall((kTextDir + lang + kFileName).c_str(), &size), &std::free);
  if (bytes != nullptr) notification::ParseTemplates(bytes.get(), size, &templates);
  return templates;
}

// The text of `name` in the language, else in "enu", else the built-in English, filled.
std::string TextOf(const std::string& name, const std::string& lang,
                   const notification::Pairs& pairs) {
  // at() throws for a name the built-in map lacks, so a new phrase must be added there even if the
  // text files have it.
  std::string text = English().at(name);
  // The fallback works per phrase: a language file that lacks only "PageLink" still supplies the
  // others.
  for (const std::string& choice : {lang, std::string("enu")}) {
    const notification::Templates templates = Read(choice);
    const auto found = templates.find(name);
    if (found != templates.end()) {
      text = found->second.message;
      break;
    }
  }
  notification::FillPatterns(text, pairs);
  return text;
}

// An empty or unknown level ranks in the middle, above "Information", so a digest of "Information"
// and "" takes "".
int Rank(const std::string& level) {
  if (level == "Important" || level == "Error" || level == "Critical") return 2;
  if (level == "Information") return 0;
  return 1;
}

}  // namespace

void ComposeDigest(Delivery* delivery) {
  if (delivery->digest.empty()) return;
  const std::string lang =
      delivery->lang.empty() ? notification::SystemLanguage() : delivery->lang;
  notification::Pairs pairs = notification::StandardPairs();
  pairs.emplace_back("%COUNT%", std::to_string(delivery->digest.size()));
  pairs.emplace_back("%URL%", delivery->pageUrl);
  const Delivery::Item* highest = &delivery->digest.front();
  for (const Delivery::Item& item : delivery->digest) {
    // The strict comparison keeps the earlier item on a tie; with the newest first, a newer
    // "Error" wins over an older "Critical".
    if (Rank(item.level) > Rank(highest->level)) highest = &item;
  }
  delivery->level = highest->level;
  if (delivery->channel == "mail") {
    delivery->title = TextOf("MailSubject", lang, pairs);
    std::string body = TextOf("MailIntro", lang, pairs) + "\n";
    for (const Delivery::Item& item : delivery->digest) {
      // An item without a title puts its text on the bullet line itself; otherwise the text
      // follows, indented, below the title.
      body += "\n- " + (item.title.empty() ? item.text : item.title) + "\n";
      if (!item.title.empty()) body += "  " + item.text + "\n";
    }
    if (!delivery->pageUrl.empty()) body += "\n" + TextOf("PageLink", lang, pairs) + "\n";
    delivery->text = body;
    return;
  }
  // How many of what, in the order of the newest of each.
  std::vector<std::pair<std::string, int>> kinds;
  for (const Delivery::Item& item : delivery->digest) {
    const std::string& what = item.title.empty() ? item.tag : item.title;
    bool counted = false;
    // A vector searched in order, unlike a map, keeps the kinds in order of first appearance:
    // titles B, A, B become "B (2), A".
    for (auto& [name, count] : kinds) {
      if (name == what) {
        ++count;
        counted = true;
      }
    }
    if (!counted) kinds.emplace_back(what, 1);
  }
  std::string text;
  for (const auto& [name, count] : kinds) {
    if (!text.empty()) text += ", ";
    text += count > 1 ? name + " (" + std::to_string(count) + ")" : name;
  }
  delivery->title = TextOf("PushTitle", lang, pairs);
  delivery->text = text;
}

}  // namespace wexo::notifyd
