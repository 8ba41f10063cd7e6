// Key/value files of the core utility library, and the locked, atomic file writes beneath them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wlibc/wlibc.h"
#include "wlibc/wlibc_internal.h"

using wlibc::NoteOutOfMemory;

namespace wlibc {

std::vector<KeyValueLine> ParseKeyValueText(std::string_view text) {
  std::vector<KeyValueLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    KeyValueLine line;
    line.text = text.substr(start, end - start);
    size_t equals = line.text.find('=');
    if (equals != std::string_view::npos && equals > 0) {
      size_t open = line.text.find('"');
      size_t close = line.text.rfind('"');
      if (open != std::string_view::npos && close > open) {
        line.isKey = true;
        line.key = line.text.substr(0, equals);
        line.value = line.text.substr(open + 1, close - open - 1);
      }
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace wlibc

namespace {

using wlibc::KeyValueLine;
using wlibc::ParseKeyValueText;

// Owns a file descriptor for the length of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Hands the descriptor over: the object no longer closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the result (a deferred write error shows here).
  int Close() {
    int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

wlibc::FileCalls gFileCalls;

int SyncFile(int fd) { return gFileCalls.fsync != nullptr ? gFileCalls.fsync(fd) : fsync(fd); }

int RenameFile(const char* from, const char* to) {
  return gFileCalls.rename != nullptr ? gFileCalls.rename(from, to) : rename(from, to);
}

// The whole content of a file; false (errno set) when it cannot be read.
bool ReadWholeFile(const char* path, std::string* out) {
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return false;
  out->clear();
  char chunk[8192];
  for (;;) {
    ssize_t got = read(fd.Get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    out->append(chunk, static_cast<size_t>(got));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// A line format with exactly two "%s" and otherwise only literal text and "%%".
bool IsKeyValueFormat(std::string_view format) {
  int strings = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 >= format.size()) return false;
    char conversion = format[++i];
    if (conversion == 's') {
      ++strings;
    } else if (conversion != '%') {
      return false;
    }
  }
  return strings == 2;
}

// Appends format with its two "%s" filled by key and value (checked by IsKeyValueFormat).
void AppendFormatted(std::string* out, std::string_view format, std::string_view key,
                     std::string_view value) {
  int filled = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out->push_back(format[i]);
      continue;
    }
    char conversion = format[++i];
    if (conversion == '%') {
      out->push_back('%');
    } else {
      out->append(filled++ == 0 ? key : value);
    }
  }
}

bool IsWritableKey(std::string_view key) { return key.find_first_of("=\"\n") == key.npos; }

bool Contains(PWLIBC_SZHASH table, std::string_view key) {
  return table != nullptr && table->index.count(key) != 0;
}

// The temporary file of a write of base: a name that marks it as ours, so that the cleanup
// after a killed writer never takes a file that a person named (such as "base.backup").
constexpr char kTempMark[] = ".wexo-tmp.";
constexpr size_t kTempMarkLength = sizeof(kTempMark) - 1;

std::string TempPattern(const std::string& base) { return "." + base + kTempMark + "XXXXXX"; }

// Whether name is TempPattern(base) with mkstemp's six letters or digits filled in.
bool IsTempOf(std::string_view name, const std::string& base) {
  const size_t prefix = 1 + base.size() + kTempMarkLength;
  if (name.size() != prefix + 6 || name[0] != '.' || name.compare(1, base.size(), base) != 0 ||
      name.compare(1 + base.size(), kTempMarkLength, kTempMark) != 0) {
    return false;
  }
  const std::string_view suffix = name.substr(prefix);
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the temporary files that killed writers of base left in dir. Only under the target's
// lock, which every writer holds from its temporary file's creation to its rename or removal.
void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() < 0) return;
  DIR* listing = fdopendir(dirFd.Get());
  if (listing == nullptr) return;
  const int listed = dirFd.Release();  // closedir closes it
  struct Closer {
    DIR* dir;
    ~Closer() { closedir(dir); }
  } closer{listing};
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(listing)) {
    if (IsTempOf(entry->d_name, base)) stale.emplace_back(entry->d_name);
  }
  for (const std::string& name : stale) unlinkat(listed, name.c_str(), 0);
}

// Replaces path by a file holding content: temporary file beside it, fsync, owner and mode of
// the existing target (or newMode for a new one), rename. Ids the process may not give (a
// group that is not one of its own) are left as the process's when it may write the file
// itself, so the write succeeds as it would for the file's owner. A symbolic link is refused (ELOOP), not replaced. On
// failure path is untouched and the temporary file removed. The caller holds the path's lock.
bool ReplaceFileAtomically(const char* path, std::string_view content, mode_t newMode) {
  std::string target(path);
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat old;
  const bool exists = lstat(path, &old) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && !S_ISREG(old.st_mode)) {
    errno = S_ISLNK(old.st_mode) ? ELOOP : EINVAL;
    return false;
  }
  RemoveStaleTemporaries(dir, base);
  std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) +
                     TempPattern(base);
  Fd fd(mkostemp(&temp[0], O_CLOEXEC));
  if (fd.Get() < 0) return false;
  bool ok = WriteAll(fd.Get(), content);
  if (ok && exists) {
    struct stat now;
    ok = fstat(fd.Get(), &now) == 0;
    if (ok && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
      // Keep what may be kept (the owner alone), and write on only where the process may
      // write the file itself, as its owner may: replacing it must not gain more than that.
      if (fchown(fd.Get(), old.st_uid, static_cast<gid_t>(-1)) != 0) errno = 0;
      ok = faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
    }
  }
  if (ok) ok = fchmod(fd.Get(), exists ? (old.st_mode & 07777) : newMode) == 0;
  if (ok) ok = SyncFile(fd.Get()) == 0;
  if (ok) ok = fd.Close() == 0;
  if (ok) ok = RenameFile(temp.c_str(), path) == 0;
  if (!ok) {
    int saved = errno;
    fd.Reset();
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // The rename is done; making it durable is best effort and cannot undo it.
  Fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.Get() >= 0) SyncFile(dirFd.Get());
  return true;
}

// The lock of path: an exclusive flock on "path.lock" beside it (the target itself is renamed
// over, so it cannot carry the lock). -1 when the lock file cannot be opened.
int LockFile(const char* path) {
  const std::string lockPath = std::string(path) + ".lock";
  const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
  }
  return fd;
}

}  // namespace

namespace wlibc {

void SetFileCalls(const FileCalls* calls) { gFileCalls = calls != nullptr ? *calls : FileCalls(); }

bool RenderKeyValueText(std::string_view old, PWLIBC_SZHASH keys, PWLIBC_SZHASH removed,
                        std::string_view format, std::string* out) {
  if (keys != nullptr) {
    for (const auto& entry : keys->entries) {
      if (entry.first.empty()) continue;
      if (!IsWritableKey(entry.first) || entry.second.find('\n') != std::string::npos) {
        return false;
      }
    }
  }
  std::vector<KeyValueLine> lines = ParseKeyValueText(old);
  std::unordered_map<std::string_view, bool> written;  // keys of `keys` placed so far
  out->clear();
  out->reserve(old.size() + 64);
  for (const KeyValueLine& line : lines) {
    if (!line.isKey) {
      out->append(line.text);
      out->push_back('\n');
      continue;
    }
    if (Contains(removed, line.key)) continue;
    if (keys != nullptr) {
      auto found = keys->index.find(line.key);
      if (found != keys->index.end()) {
        if (written.emplace(line.key, true).second) {
          AppendFormatted(out, format, found->second->first, found->second->second);
        }
        continue;
      }
    }
    out->append(line.text);
    out->push_back('\n');
  }
  if (keys != nullptr) {
    for (const auto& entry : keys->entries) {
      if (entry.first.empty() || written.count(entry.first) != 0) continue;
      if (Contains(removed, entry.first)) continue;
      AppendFormatted(out, format, entry.first, entry.second);
    }
  }
  return true;
}

}  // namespace wlibc

extern "C" {

int WLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags) {
  (void)flags;
  if (path == nullptr || key == nullptr || buf == nullptr || size < 1) return -1;
  try {
    std::string content;
    if (!ReadWholeFile(path, &content)) return -1;
    std::string_view wanted(key);
    const KeyValueLine* hit = nullptr;
    std::vector<KeyValueLine> lines = ParseKeyValueText(content);
    for (const KeyValueLine& line : lines) {
      if (line.isKey && line.key == wanted) hit = &line;
    }
    if (hit == nullptr) {
      buf[0] = '\0';
      return 0;
    }
    size_t length = std::min(hit->value.size(), static_cast<size_t>(size) - 1);
    memcpy(buf, hit->value.data(), length);
    buf[length] = '\0';
    return static_cast<int>(length) + 1;
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
}

int WLIBCFileGetKeys(const char* path, int flags, PWLIBC_SZHASH* table, const char* sep) {
  (void)flags;
  if (path == nullptr || table == nullptr) return -1;
  if (sep != nullptr && strcmp(sep, "=") != 0) return -1;
  bool made = false;
  auto fail = [&]() {
    if (made) {
      WLIBCSzHashFree(*table);
      *table = nullptr;
    }
    return -1;
  };
  try {
    std::string content;
    if (!ReadWholeFile(path, &content)) return -1;
    if (*table == nullptr) {
      *table = WLIBCSzHashAlloc(1024);
      if (*table == nullptr) return -1;
      made = true;
    }
    std::unordered_map<std::string_view, bool> seen;
    std::string key;
    std::string value;
    for (const KeyValueLine& line : ParseKeyValueText(content)) {
      if (!line.isKey) continue;
      // The C calls stop at a NUL: a key or value holding one is taken up to it.
      key.assign(line.key.data(), line.key.size());
      value.assign(line.value.data(), line.value.size());
      if (WLIBCSzHashSetValue(table, key.c_str(), value.c_str()) != 0) return fail();
      seen.emplace(line.key, true);
    }
    return static_cast<int>(seen.size());
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return fail();
  }
}

int WLIBCFileSetKeys(const char* path, PWLIBC_SZHASH keys, PWLIBC_SZHASH removed,
                     const char* format) {
  if (path == nullptr || *path == '\0' || format == nullptr || !IsKeyValueFormat(format)) {
    return -1;
  }
  try {
    // Held from the read to the rename: two writers of one file each keep the other's change.
    Fd lock(LockFile(path));
    if (lock.Get() < 0) return -1;
    std::string old;
    struct stat oldStat;
    bool exists = stat(path, &oldStat) == 0;
    if (!exists && errno != ENOENT) return -1;
    if (exists && !ReadWholeFile(path, &old)) return -1;
    std::string content;
    if (!wlibc::RenderKeyValueText(old, keys, removed, format, &content)) return -1;
    return ReplaceFileAtomically(path, content, 0644) ? 0 : -1;
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
}

int WLIBCFileLock(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  return LockFile(path);
}

void WLIBCFileUnlock(int lock) {
  if (lock >= 0) close(lock);
}

int WLIBCFileReplace(const char* path, const char* data, size_t size, unsigned int mode) {
  if (path == nullptr || *path == '\0' || (data == nullptr && size != 0)) return -1;
  try {
    return ReplaceFileAtomically(path, std::string_view(data != nullptr ? data : "", size),
                                 static_cast<mode_t>(mode & 07777))
               ? 0
               : -1;
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    return -1;
  }
}

int WLIBCFileExist(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0 ? 1 : 0;
}

char* WLIBCFileReadSmall(const char* path, size_t* size) {
  if (path == nullptr || size == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return nullptr;
  struct stat info;
  if (fstat(fd.Get(), &info) != 0) return nullptr;
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  if (info.st_size > WLIBC_SMALL_FILE_MAX) {
    errno = EFBIG;
    return nullptr;
  }
  // Read to the end, not to the size seen: a file that grew past the limit meanwhile is
  // refused too.
  std::string content;
  try {
    content.reserve(static_cast<size_t>(info.st_size));
    char chunk[8192];
    for (;;) {
      const ssize_t got = read(fd.Get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return nullptr;
      if (got == 0) break;
      content.append(chunk, static_cast<size_t>(got));
      if (content.size() > WLIBC_SMALL_FILE_MAX) {
        errno = EFBIG;
        return nullptr;
      }
    }
  } catch (const std::bad_alloc&) {
    NoteOutOfMemory();
    errno = ENOMEM;
    return nullptr;
  }
  char* bytes = static_cast<char*>(malloc(content.size() + 1));
  if (bytes == nullptr) {
    NoteOutOfMemory();
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(bytes, content.data(), content.size());
  bytes[content.size()] = '\0';
  *size = content.size();
  return bytes;
}

}  // extern "C"
