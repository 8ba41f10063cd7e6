/* The appliance's core utility library: key/value files, file tests, running programs,
 * string tables and lists, in-place replacement and the library's error state.
 * Plain C calls; results follow the library's habit: negative (or 0 where said) on failure.
 * Every call accepts NULL for any pointer argument and then fails (or does nothing) cleanly.
 * Tables and lists are not locked: share one between threads only with a lock of your own.
 * Each facility has a file of its own: kv_file.cpp (key/value files and file tests),
 * programs.cpp, strings.cpp (replacement), lists.cpp (tables and lists), errors.cpp. Two C++
 * helpers stand beside it with headers of their own: file_check_scope.h and base64.h. */
#ifndef WEXO_PLATFORM_WLIBC_WLIBC_H_
#define WEXO_PLATFORM_WLIBC_WLIBC_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of the error state. */
#define WLIBC_ERR_OUT_OF_MEMORY 0x200

/* ---- String tables: key -> value, both texts; keys enumerate in insertion order (setting an
 * existing key keeps its place). Lookups take constant time on average. ---- */
typedef struct _tag_WLIBC_SZHASH WLIBC_SZHASH, *PWLIBC_SZHASH;
/* ---- String lists: texts by index. ---- */
typedef struct _tag_WLIBC_SZLIST WLIBC_SZLIST, *PWLIBC_SZLIST;

/* A new empty table sized for `size` keys (a hint: it grows as needed); NULL when memory is
 * short. */
PWLIBC_SZHASH WLIBCSzHashAlloc(int size);
/* Releases the table and its texts; NULL is ignored. */
void WLIBCSzHashFree(PWLIBC_SZHASH table);
/* Sets key to a copy of value, replacing an existing value. 0 on success, negative when an
 * argument (table, *table, key or value) is NULL or memory is short (the table is unchanged
 * then, and the error state holds WLIBC_ERR_OUT_OF_MEMORY). Any text, the empty one included,
 * is a valid key. */
int WLIBCSzHashSetValue(PWLIBC_SZHASH* table, const char* key, const char* value);
/* The value of key, owned by the table, or NULL when absent. The text stays valid until that
 * key is set again or removed, or the table is released. */
const char* WLIBCSzHashGetValue(PWLIBC_SZHASH table, const char* key);
/* Removes key; 0 when it was there, negative otherwise. */
int WLIBCSzHashRemove(PWLIBC_SZHASH table, const char* key);
/* Number of keys; 0 for NULL. */
int WLIBCSzHashCount(PWLIBC_SZHASH table);
/* Replaces the content of *list with the table's keys in enumeration order and returns their
 * count; a new list is made when *list is NULL. Negative on failure (NULL table or list, memory
 * short), *list then unchanged. */
int WLIBCSzHashEnumKey(PWLIBC_SZHASH table, PWLIBC_SZLIST* list);

/* A new empty list sized for `size` texts (a hint: it grows as needed); NULL when memory is
 * short. */
PWLIBC_SZLIST WLIBCSzListAlloc(int size);
/* Releases the list and its texts; NULL is ignored. */
void WLIBCSzListFree(PWLIBC_SZLIST list);
/* Appends a copy of text; 0 on success, negative on failure (list, *list or text NULL, memory
 * short; the list is unchanged then). */
int WLIBCSzListPush(PWLIBC_SZLIST* list, const char* text);
/* The text at index, owned by the list, or NULL when out of range. Texts stay valid until
 * the list is released or its content replaced (pushing keeps them valid). */
const char* WLIBCSzListGet(PWLIBC_SZLIST list, int index);
/* Number of texts; 0 for NULL. */
int WLIBCSzListCount(PWLIBC_SZLIST list);

/* ---- Key/value files: one key="value" line per key, lines ending with a newline (a last line
 * without one counts).
 * A key line is a line that holds a "=" with a non-empty key before it, and at least two
 * double quotes. Its key is everything before the first "=", blanks included (no trimming);
 * its value everything between the first and the last double quote of the line, so values may
 * hold "=" and double quotes (a double quote in the key would start the value: keys written
 * here never hold one). Any other line (comments, blank lines, a line with an empty key) is no
 * key line. When a key has several lines, the last one is the key's value for every reader.
 * ---- */

/* Copies the value of key into buf (NUL-terminated, cut to fit size; nothing is written past
 * size bytes). Returns the length of the value copied plus one (positive) when found, 0 when the
 * key is absent (buf is then the empty text), negative when the file cannot be read or an
 * argument is bad (NULL, size < 1). `flags` is reserved (pass 0). */
int WLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags);
/* Enters every key line of the file into *table (created when *table is NULL), in file order,
 * the value without its enclosing double quotes; a later line of a key replaces the value of
 * an earlier one. `sep` is the separator of key and value: only "=" (or NULL, meaning "=") is
 * accepted. `flags` is reserved (pass 0). Returns the number of distinct keys of the file
 * (0 for a file without key lines), -1 on failure (file unreadable, bad argument, memory
 * short). On failure a table made here is released and *table reset to NULL; a table passed
 * in may hold some of the file's keys. */
int WLIBCFileGetKeys(const char* path, int flags, PWLIBC_SZHASH* table, const char* sep);
/* Rewrites the file so that it holds one line `format` (key, value) for each key of `keys`
 * (may be NULL: no keys), creating the file (mode 0644) when it is missing.
 * - Lines that are not key lines are kept as they are, in place.
 * - A key of `keys` already in the file gets its line at the place of its first line; its later
 *   lines are dropped. Keys new to the file follow at the end, in the table's order.
 * - Key lines of keys in `removed` (may be NULL or empty) are dropped; `removed` wins over keys.
 * - Key lines of other keys are kept as they are (all of them, so every reader still sees the
 *   same value).
 * - An empty key of `keys` writes no line (an empty key makes no key line).
 * `format` must hold exactly two conversions, both "%s" (key, then value), plus any "%%";
 * another format is refused. A key holding "=", a double quote or a newline, or a value holding
 * a newline, would not read back as written: the call is refused.
 * Atomic, as WLIBCFileReplace, under the file's lock (WLIBCFileLock) from the read to the
 * rename, so that concurrent writers of one file lose none of each other's keys. 0 on success,
 * -1 on failure (bad argument, refused format or text, file unreadable, any step of the write
 * failing): the file is then unchanged and no temporary file is left. */
int WLIBCFileSetKeys(const char* path, PWLIBC_SZHASH keys, PWLIBC_SZHASH removed,
                     const char* format);
/* Takes the exclusive lock of path, waiting for it: a flock on the file "path.lock" beside it
 * (created when missing, mode 0600). Every writer of path holds it from its read to its
 * rename. Returns the lock (release it with WLIBCFileUnlock), -1 on failure. */
int WLIBCFileLock(const char* path);
/* Releases a lock of WLIBCFileLock; a negative lock is ignored. */
void WLIBCFileUnlock(int lock);
/* Replaces path by a file of the size bytes of data, atomically: a temporary file beside the
 * target, ".NAME.wexo-tmp.XXXXXX" for a target NAME (six letters or digits), written,
 * fsync()ed, given the owner and mode of an existing target (mode for a new one; ids the
 * process may not give are left as the process's when it may write the file itself, so the
 * owner of a file whose group is not one of theirs still writes it), then renamed over it.
 * Temporary files of that name that an earlier, killed writer of path left beside it are
 * removed first; no other file is (the bare ".NAME.XXXXXX" of earlier versions neither: a
 * person may have chosen such a name). The caller holds path's lock. A symbolic link at path
 * is refused, not followed or replaced. 0 on success, -1 on failure (any step failing, the
 * rename included): path is then unchanged and no temporary file is left. */
int WLIBCFileReplace(const char* path, const char* data, size_t size, unsigned int mode);
/* Non-zero when path names an existing file (of any kind, symbolic links followed); 0 else. */
int WLIBCFileExist(const char* path);
/* The largest file that WLIBCFileReadSmall reads. The settings files read so are a few
 * kilobytes; a file far larger is not one of them. */
#define WLIBC_SMALL_FILE_MAX (1024 * 1024)
/* The whole content of the regular file at path (symbolic links followed) of at most
 * WLIBC_SMALL_FILE_MAX bytes, in a new buffer of *size bytes and a NUL after them (release it
 * with free()). The file is opened without blocking: a FIFO or a device there is refused at
 * once, never waited on. NULL on failure, errno set: as open() sets it (ENOENT, EACCES, ...),
 * EINVAL for a file that is not regular (or a NULL argument), EFBIG for a larger file, ENOMEM
 * when memory is short. */
char* WLIBCFileReadSmall(const char* path, size_t* size);

/* ---- Programs ---- */
/* Runs program (a path: no search along PATH) with the arguments that follow, a NULL ending
 * the list, directly (fork and execv, no shell: every argument reaches the program verbatim),
 * and waits for it. The program's standard input is /dev/null; standard output and standard
 * error are the caller's. Safe to call from a multi-threaded process. Returns its exit status
 * (0..255), or -1 when it could not be run (also when execv failed) or ended by a signal. */
int WLIBCExec(const char* program, ...);

/* ---- Text ---- */
/* Replaces every occurrence of key in text by value, in place, within `size` bytes (the size
 * of the buffer that holds text). Occurrences are found left to right in the original text;
 * inserted values are never searched again. Text always stays NUL-terminated inside size: a
 * result that would not fit is cut after size - 1 bytes, or before a UTF-8 sequence that would
 * be left incomplete there (a text without a NUL inside size is first cut so too). Returns the
 * number of occurrences replaced (one cut at the end counts when any of its value was
 * written), negative on bad arguments (NULL, an empty key, size 0).
 * key and value must not point into text. */
int WLIBCStrReplace(char* text, const char* key, const char* value, size_t size);

/* ---- Error state (per thread): the last error code recorded, with its source file and line.
 * The library records WLIBC_ERR_OUT_OF_MEMORY itself when an allocation fails. ---- */
/* Records code with the file name (copied; NULL counts as "") and line. */
void WLIBCErrSetEx(int code, const char* file, int line);
/* The code last recorded by this thread, 0 when none (or after WLIBCErrClear). */
int WLIBCErrGet(void);
/* The code, as WLIBCErrGet, and where it was recorded (*file: a text owned by the library,
 * valid until the thread's next WLIBCErrSetEx; "" when none). file and line may be NULL. */
int WLIBCErrGetLocation(const char** file, int* line);
/* Forgets this thread's last code and location. */
void WLIBCErrClear(void);

#ifdef __cplusplus
}
#endif

#endif /* WEXO_PLATFORM_WLIBC_WLIBC_H_ */
