/* The appliance's core utility library: key/value files, file tests, running programs,
 * string tables and lists, in-place replacement and the library's error state.
 * Plain C calls; results follow the library's habit: negative (or 0 where said) on failure. */
#ifndef WEXO_PLATFORM_WLIBC_WLIBC_H_
#define WEXO_PLATFORM_WLIBC_WLIBC_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the error state. */
#define WLIBC_ERR_OUT_OF_MEMORY 0x200

/* ---- String tables: key -> value, both texts; keys enumerate in insertion order. ---- */
typedef struct _tag_WLIBC_SZHASH WLIBC_SZHASH, *PWLIBC_SZHASH;
/* ---- String lists: texts by index. ---- */
typedef struct _tag_WLIBC_SZLIST WLIBC_SZLIST, *PWLIBC_SZLIST;

/* A new empty table sized for `size` keys (a hint); NULL when memory is short. */
PWLIBC_SZHASH WLIBCSzHashAlloc(int size);
/* Releases the table and its texts; NULL is ignored. */
void WLIBCSzHashFree(PWLIBC_SZHASH table);
/* Sets key to a copy of value, replacing an existing value. 0 on success, negative when an
 * argument is NULL or memory is short (the table is unchanged then). */
int WLIBCSzHashSetValue(PWLIBC_SZHASH* table, const char* key, const char* value);
/* The value of key, owned by the table, or NULL when absent. */
const char* WLIBCSzHashGetValue(PWLIBC_SZHASH table, const char* key);
/* Removes key; 0 when it was there, negative otherwise. */
int WLIBCSzHashRemove(PWLIBC_SZHASH table, const char* key);
/* Number of keys. */
int WLIBCSzHashCount(PWLIBC_SZHASH table);
/* Replaces the content of *list with the table's keys in enumeration order and returns their
 * count; negative on failure. */
int WLIBCSzHashEnumKey(PWLIBC_SZHASH table, PWLIBC_SZLIST* list);

/* A new empty list sized for `size` texts (a hint); NULL when memory is short. */
PWLIBC_SZLIST WLIBCSzListAlloc(int size);
void WLIBCSzListFree(PWLIBC_SZLIST list);
/* Appends a copy of text; 0 on success, negative on failure. */
int WLIBCSzListPush(PWLIBC_SZLIST* list, const char* text);
/* The text at index, owned by the list, or NULL when out of range. */
const char* WLIBCSzListGet(PWLIBC_SZLIST list, int index);
int WLIBCSzListCount(PWLIBC_SZLIST list);

/* ---- Key/value files: one key="value" line per key. The key is everything before the first
 * "=", the value everything between the first and the last double quote of the line. ---- */

/* Copies the value of key into buf (NUL-terminated, cut to fit size). Returns the length of
 * the value copied plus one (positive) when found, 0 when the key is absent, negative when
 * the file cannot be read or an argument is bad. `flags` is reserved (pass 0). */
int WLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags);
/* Enters every key line of the file into *table (created when *table is NULL), the separator
 * being `sep` (only "=" is meaningful). Returns the number of keys read, -1 on failure. */
int WLIBCFileGetKeys(const char* path, int flags, PWLIBC_SZHASH* table, const char* sep);
/* Rewrites the file so that it holds one line `format` (key, value; two %s) for each key of
 * `keys`, keeping lines that are not key lines and the order of the existing keys; new keys
 * follow. Keys of `removed` (may be NULL or empty) are dropped. Atomic: a temporary file beside
 * the target, flushed, renamed over it, keeping the owner and mode of an existing target.
 * 0 on success, -1 on failure (the file is then unchanged). */
int WLIBCFileSetKeys(const char* path, PWLIBC_SZHASH keys, PWLIBC_SZHASH removed,
                     const char* format);
/* Non-zero when path names an existing file (of any kind). */
int WLIBCFileExist(const char* path);

/* ---- Programs ---- */
/* Runs program (a path) with the arguments that follow, a NULL ending the list, directly
 * (fork and exec, no shell), and waits for it. Returns its exit status (0..255), or -1 when
 * it could not be run or ended by a signal. */
int WLIBCExec(const char* program, ...);

/* ---- Text ---- */
/* Replaces every occurrence of key in text by value, in place, within `size` bytes: text
 * always stays NUL-terminated inside size; a replacement that would not fit is cut. Returns
 * the number of replacements made, negative on bad arguments. */
int WLIBCStrReplace(char* text, const char* key, const char* value, size_t size);

/* ---- Error state (per thread) ---- */
void WLIBCErrSetEx(int code, const char* file, int line);
int WLIBCErrGet(void);
void WLIBCErrClear(void);

#ifdef __cplusplus
}
#endif

#endif /* WEXO_PLATFORM_WLIBC_WLIBC_H_ */
