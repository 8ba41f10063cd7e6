/* The appliance's notification service library: paired push devices, the per-user event log,
 * sending of notifications, and message templates with their replacement patterns. Devices
 * and events live in one SQLite database under "/usr/wexo/var/notification/". */
#ifndef WEXO_PLATFORM_NOTIFICATION_NOTIFICATION_H_
#define WEXO_PLATFORM_NOTIFICATION_NOTIFICATION_H_

#include <stdint.h>

#include "wlibc/wlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEXO_NOTIFICATION_DIR "/usr/wexo/var/notification/"
#define WEXO_NOTIFICATION_DB WEXO_NOTIFICATION_DIR "notification.db"
/* The retention of the event log, "event_keep_count" (default 1000) events kept per user and
 * package, the newest, and "event_keep_days" (default 180) the age in days beyond which an
 * event is dropped, is a part of the service's settings file (service_settings.h). */

/* A push device. Strings are C strings owned by the record. */
typedef struct _tag_NDevice {
  struct _tag_NDevice* next; /* next record of a listing; NULL ends it */
  int32_t id;                /* the service's number for the device */
  int32_t qns_target_id;     /* filled by the stat call: the service's number for the device */
  char* user;
  char* package;
  char* info;     /* JSON text of an object */
  char* type;     /* "android", "ios", "window", ... */
  char* identity; /* JSON text of an object, compared as exact text */
} NDevice;

/* A logged notification event. Strings are C strings owned by the record. */
typedef struct _tag_wexo_nevent_ {
  struct _tag_wexo_nevent_* next;
  int32_t id;
  int32_t sent_time; /* Unix time in seconds */
  char* tag;
  char* user;
  char* package;
  char* extra_data; /* JSON text of an object, or NULL */
  char* message;
  char* second_text;
  char* filter;
} WEXO_NEVENT;

/* ---- Records ---- */
/* *device must be NULL; on success it holds a new empty record. Negative on failure. */
int WEXONDeviceAlloc(NDevice** device);
/* Frees one record and its strings (not the rest of a chain); NULL is ignored. */
void WEXONDeviceFree(NDevice* device);
/* *field (a string field of a record) becomes a copy of text (NULL clears it). 0 on success. */
int WEXONdeviceSetCString(char** field, const char* text);
int WEXONeventSetCString(char** field, const char* text);

/* ---- Devices: identified by user, package and the exact identity text ---- */
/* Stores the device (user, package, type, identity set; info may be NULL); pairing an identity
 * that is already paired for that user and package replaces its type and info and keeps its id
 * and place in the pairing order. Returns the device's id (positive), negative on failure. */
int WEXOPersonalNotifictionDevicePair(NDevice* device);
/* Removes the device identified by user, package, identity. Negative when none was removed. */
int WEXOPersonalNotifictionDeviceUnPair(NDevice* device);
/* Finds the device identified by user, package, identity and fills the record's other fields
 * (id, qns_target_id, type, info) from the store. Negative when not found or on failure. */
int WEXOPersonalNotifictionDeviceStat(NDevice* device);
/* Writes info (and type, unless NULL) of the record back to the stored device with the
 * record's id (as stat filled it) and the record's user: a user changes only their own devices.
 * Negative when no such device exists or on failure. */
int WEXOPersonalNotifictionDeviceUpdate(NDevice* device);
/* As WEXOPersonalNotifictionDeviceUpdate, but written only while the stored info is still the
 * text `seen` (NULL: none stored), as a stat read it: a read-merge-write of the info that
 * another process changed meanwhile is refused, not applied over that change. 0 when written,
 * 1 when the stored info differs (nothing written: stat again and retry), negative when no
 * such device exists or on failure. */
int WEXOPersonalNotifictionDeviceUpdateIfInfo(NDevice* device, const char* seen);
/* The user's devices (of one package, or all when package is NULL) in pairing order, each with
 * id, qns_target_id, user, package, identity, type and info; *head must be NULL and stays NULL
 * when there are none. Returns the number of records, negative on failure (nothing left). */
int WEXONdeviceList(const char* user, const char* package, NDevice** head);
/* Frees the whole chain and sets *head to NULL. */
void WEXONDeviceListFree(NDevice** head);

/* ---- Events ---- */
/* Appends an event to the recipient's log. Fails (negative) for a recipient that is not an
 * existing account, or an empty tag or package. *values may be NULL (no values). Stores
 * sent_time (now), extra_data (the table's pairs as the text of a JSON object, keys as they
 * stand; NULL without a table) and as message the English template of the tag (the system's
 * texts for "TestMail" and "qor", else the package's) with the values, bare keys matching as
 * "%KEY%", and the standard pairs filled in; the tag itself when there is no such template.
 * In the same transaction the recipient's log of that package is trimmed to the retention of
 * the service's settings. Returns the event's id (positive). */
int WEXOSendPersonalNotifiction(const char* tag, const char* recipient, const char* package,
                                PWLIBC_SZHASH* values);
/* The user's events of that package that the retention keeps, newest first (by sent_time,
 * then id); *head must be NULL and stays NULL when there are none. Negative on failure. */
int WEXONeventLogList(const char* user, const char* package, WEXO_NEVENT** head);
/* Frees the whole chain with all its strings and sets *head to NULL. */
void WEXONEventListFree(WEXO_NEVENT** head);

/* ---- Templates: "<dir>/<lang>/notification_templates", falling back to "enu" ---- */
/* Adds the standard pairs, at least "%HOSTNAME%" (the machine's host name). Negative on failure. */
int WEXOMailGetReplacePattens(PWLIBC_SZHASH* table);
/* Enters each member of a JSON object text as a pair "%NAME%" -> the member's text (a
 * string is itself, any other value its compact JSON text), replacing existing values.
 * Negative when the text is not a JSON object (the table unchanged) or a pair failed. */
int WEXOJsonStringToHash(const char* json, PWLIBC_SZHASH* table);
/* Reads the tag's message into buf (cut to fit size, never inside a UTF-8 sequence,
 * NUL-terminated) and its title into a newly allocated *second (an existing *second is freed
 * first; release with free(); second may be NULL). Table keys are replaced as they stand, in
 * the table's order, in both texts. A lang without a file or without the tag falls back to
 * "enu". Negative when neither has the tag; buf and *second are then untouched. Parsed files
 * are kept per process and reread only when they change. */
int WEXOMailReadByTag(const char* lang, const char* tag, char* buf, int size, char** second,
                      PWLIBC_SZHASH* table, const char* textDir);
/* As WEXOMailReadByTag, matching each table key literally when it carries its percent signs and
 * a bare key as "%KEY%", then the standard pairs, so that the text comes back finished. */
int WEXOMailReadByTagAndConvertRealEx(const char* lang, const char* tag, char* buf, int size,
                                      char** second, PWLIBC_SZHASH* table, const char* textDir);

#ifdef __cplusplus
}
#endif

#endif /* WEXO_PLATFORM_NOTIFICATION_NOTIFICATION_H_ */
