// What tells one version of a file from another without reading it: its device, inode, size
// and times. The caches of settings, accounts, templates and the TLS pair read a file again
// only when its stamp changed. A rewrite in place within the file system's time tick that keeps
// the size shows no change; the writers of this system rename a new file into place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace wlibc {

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  // The stamp of what stat(2) says of the file; `exists` false (the rest zero) when it fails.
  static FileStamp Of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return FileStamp{};
    return FromStat(st);
  }

  static FileStamp FromStat(const struct stat& st) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
  }

  bool operator==(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

}  // namespace wlibc
