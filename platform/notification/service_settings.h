// The notification service's one settings file (JSON, comments allowed) and its one reader:
// the retention of the event log, read by the host's send path each time an event is logged
// or listed, and the delivery members, read by wexo-notifyd at its start. A missing file or
// member takes its default.
//
// An older appliance kept the retention in the key/value file kOldRetentionFile
// (`event_keep_count="N"`): a retention member that the JSON file does not set still takes
// that file's value, so that an upgrade keeps an administrator's choice.
//
// The parsers are pure functions of their bytes; the readers below them do the file work.
#ifndef WEXO_PLATFORM_NOTIFICATION_SERVICE_SETTINGS_H_
#define WEXO_PLATFORM_NOTIFICATION_SERVICE_SETTINGS_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wexo::notification {

constexpr char kServiceSettingsFile[] = "/usr/wexo/etc/notification/delivery.conf";
constexpr char kOldRetentionFile[] = "/usr/wexo/etc/notification.conf";

constexpr long kDefaultConnectTimeoutSeconds = 10;
constexpr long kDefaultTimeoutSeconds = 30;

// What the event log keeps, per user and package.
struct Retention {
  int64_t keepCount = 1000;  // "event_keep_count": the newest events kept
  int64_t keepDays = 180;    // "event_keep_days": older events are dropped
};

struct ServiceSettings {
  Retention retention;
  int workers = 8;                  // deliveries in flight at most
  int workersPerUser = 2;           // of them, for one user's deliveries
  int workersPerHost = 4;           // of them, to one receiver host (Channel::HostOf)
  int pollMs = 500;                 // how often the outbox is looked at when idle
  long connectTimeoutSeconds = kDefaultConnectTimeoutSeconds;  // per try
  long timeoutSeconds = kDefaultTimeoutSeconds;                // whole transfer of one try
  // Waits before the 2nd, 3rd, ... try; about a day in all, then the delivery has failed.
  std::vector<int64_t> retrySeconds = {30, 120, 600, 1800, 3600, 7200, 14400, 28800, 28800};
  int keepDays = 7;                 // finished deliveries are forgotten after this
  // The user's page, linked from a digest mail; "%HOSTNAME%" stands for the host's name.
  std::string pageUrl = "https://%HOSTNAME%:8443/";
  Json::Value all;                  // the whole file (channels read their own sections)
  // Values of the old key/value file that were not taken (not a positive whole number within
  // range), one sentence each; they do not make the file fail.
  std::vector<std::string> notes;
};

// The keys of the old key/value file and their values ({} when it is absent).
using OldRetentionKeys = std::map<std::string, std::string>;

// The bytes as a JSON object (empty bytes: an empty object). False with the cause in *error
// when they are not one; *root is then untouched.
bool ParseServiceSettingsObject(const std::string& bytes, Json::Value* root, std::string* error);

// The whole file: empty bytes give the defaults (with the old file's retention). False with
// the cause in *error when the bytes are not a JSON object or a member is not usable (wrong
// type or out of range); *out is then untouched.
bool ParseServiceSettings(const std::string& bytes, const OldRetentionKeys& old,
                          ServiceSettings* out, std::string* error);

// The retention alone, as the send path takes it from kServiceSettingsFile's bytes: never
// fails. Bytes that are not a JSON object give the old file's values (else the defaults) for
// both members; a retention member that is not usable gives its own. Each such fault, and each
// note of the old file, is a sentence of *problems that names its file. The other members are
// wexo-notifyd's to check.
Retention ParseRetention(const std::string& bytes, const OldRetentionKeys& old,
                         std::vector<std::string>* problems);

// Reads the file at path (a missing one is empty) and kOldRetentionFile (a missing one has no
// keys), then parses as ParseServiceSettings. False with the cause, which starts with the
// file's path, in *error; *out is then untouched.
bool ReadServiceSettings(const std::string& path, ServiceSettings* out, std::string* error);

// The retention of kServiceSettingsFile and kOldRetentionFile as they are now. Both files are
// read and parsed again only when one of them has changed (another file, size or time), so a
// send costs two stat() calls; each fault is logged once per version of the files. Safe to
// call from several threads.
Retention CurrentRetention();

}  // namespace wexo::notification

#endif  // WEXO_PLATFORM_NOTIFICATION_SERVICE_SETTINGS_H_
