/*
 * Builds a fixed table of method descriptions on first use and serves it whole or by exact lookup.
 * Build starts from a literal list, appends five rows for each of three platforms, and last puts
 * the common prefix before each api name. Pointers from FindMethodDoc point into that one static
 * vector, so callers do not own them.
 */
#include "webapi/method_docs.h"

namespace wexo::webapi {
namespace {

constexpr char kApi[] = "WEXO.Core.PersonalNotification.";
constexpr char kNull[] = "null";
constexpr char kUnavailable[] = "always error 101";
constexpr char kPullAnswer[] = R"({"count", "list": [{"id", "message", "sent_time"}]})";

std::vector<MethodDoc> Build() {
  std::vector<MethodDoc> docs = {
      {"Event", 1, "fire", {"package"}, {"tag", "extra_info", "user"}, kNull},
      {"Settings", 1, "get", {"package"}, {},
       R"({"email_enable", "mobile_enable", "email_provider", "email_recipient"})"},
      {"Settings", 1, "set", {"email_enable", "mobile_enable", "package"},
       {"email_provider", "email_recipient"}, kNull},
      {"Filter", 1, "list", {"packages"}, {},
       R"({"Important": [entry], "Information": [entry], LEVEL: [entry]}, entry = )"
       R"({"name", "title", "mail", "mobile", "desktop", "warnPercent", "pkg_name"})"},
      {"Filter", 1, "set", {"settings"}, {}, kNull},
      {"Device", 1, "list", {}, {"package"},
       R"({"count", "list": [{"id", "package", "identity", "device_name", "app_version", )"
       R"("firmware_version"}]})"},
      {"Device", 1, "unpair", {"list"}, {}, kNull},
  };
  for (const char* platform : {"iOS", "android", "windows"}) {
    const std::string name = platform;
    if (name == "android") {
      docs.push_back({name, 1, "pair",
                      {"package", "registration_id", "uuid", "gcm", "app_version",
                       "android_version", "name"},
                      {}, kNull});
      docs.push_back({name, 1, "unpair", {"uuid", "package"}, {}, kNull});
      docs.push_back({name, 1, "stat", {"uuid", "package"}, {}, R"({"is_paired"})"});
      docs.push_back({name, 1, "update", {"package", "uuid"},
                      {"registration_id", "gcm", "app_version", "android_version", "name"},
                      kNull});
    } else {
      // The other two platforms get the same four method names, with no parameters and the fixed
      // error as their answer; pull is added for all three below.
      for (const char* method : {"pair", "unpair", "stat", "update"}) {
        docs.push_back({name, 1, method, {}, {}, kUnavailable});
      }
    }
    docs.push_back({name, 1, "pull", {"package"}, {}, kPullAnswer});
  }
  // Rows are written with short names, so this must run once, after the last push_back: "Event"
  // becomes "WEXO.Core.PersonalNotification.Event".
  for (MethodDoc& doc : docs) doc.api = kApi + doc.api;
  return docs;
}

}  // namespace

const std::vector<MethodDoc>& MethodDocs() {
  // The first call runs Build, and the language makes concurrent first calls wait for it.
  static const std::vector<MethodDoc> docs = Build();
  return docs;
}

const MethodDoc* FindMethodDoc(const std::string& api, int version, const std::string& method) {
  for (const MethodDoc& doc : MethodDocs()) {
    // The full name is needed, case included: "android" alone finds nothing.
    if (doc.api == api && doc.version == version && doc.method == method) return &doc;
  }
  return nullptr;
}

}  // namespace wexo::webapi
