// The file work of notification_utils: reads whole files, writes atomically (a temporary file
// beside the target, flushed, renamed over it), and leaves every file as it was on failure.
#include <fcntl.h>
#include <json/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "notification_utils/utils.h"

namespace notification_utils {
namespace {

constexpr char kTemplatesName[] = "notification_templates";
constexpr char kCategoryName[] = "notification_category";
constexpr char kFallbackLang[] = "enu";

enum Status { kOk = 0, kFailed = 1, kUsage = 2 };

int Fail(const std::string& cause) {
  std::fprintf(stderr, "notification_utils: %s\n", cause.c_str());
  return kFailed;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

bool ReadAll(const std::string& path, std::string& bytes, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  bytes = content.str();
  return true;
}

std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755.
bool MakeDirs(const std::string& dir, std::string& error) {
  if (dir.empty() || Exists(dir)) return true;
  if (!MakeDirs(DirName(dir), error)) return false;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot create " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Replaces path's content atomically, keeping an existing target's owner and mode.
bool WriteAtomically(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat target;
  bool ok;
  if (::stat(path.c_str(), &target) == 0) {
    ok = ::fchmod(fd, target.st_mode & 07777) == 0 &&
         ::fchown(fd, target.st_uid, target.st_gid) == 0;
  } else {
    ok = ::fchmod(fd, 0644) == 0;
  }
  ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  const int savedErrno = errno;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno ? errno : savedErrno);
    ::unlink(temp.c_str());
    return false;
  }
  const int dirFd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool ReadObject(const std::string& path, Json::Value& out, std::string& error) {
  std::string bytes;
  if (!ReadAll(path, bytes, error)) return false;
  if (!ParseObject(bytes, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// A language names one subdirectory of the text directory.
bool IsLanguage(const std::string& lang) {
  return !lang.empty() && lang != "." && lang != ".." && lang.find('/') == std::string::npos;
}

int GenCategoryFile(const std::string& textDir, const std::string& lang) {
  if (!IsLanguage(lang)) return Fail("not a language: \"" + lang + "\"");
  const std::string langDir = textDir + "/" + lang;
  std::string templatesFile = langDir + "/" + kTemplatesName;
  if (!Exists(templatesFile)) {
    templatesFile = textDir + "/" + kFallbackLang + "/" + kTemplatesName;
  }
  std::string error;
  Json::Value templates;
  if (!ReadObject(templatesFile, templates, error)) return Fail(error);

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  writer["emitUTF8"] = true;
  const std::string bytes = Json::writeString(writer, BuildCategory(templates)) + "\n";
  if (!MakeDirs(langDir, error) || !WriteAtomically(langDir + "/" + kCategoryName, bytes, error)) {
    return Fail(error);
  }
  return kOk;
}

int SyncSetting(const std::string& categoryFile, const std::string& filterFile) {
  std::string error;
  Json::Value category;
  if (!ReadObject(categoryFile, category, error)) return Fail(error);
  // Without templates beside the category file every tag takes every target.
  Json::Value templates;
  const std::string templatesFile = DirName(categoryFile) + "/" + kTemplatesName;
  if (Exists(templatesFile) && !ReadObject(templatesFile, templates, error)) return Fail(error);

  std::vector<std::pair<std::string, std::string>> wanted;
  for (const std::string& tag : CategoryTags(category)) {
    wanted.emplace_back(tag, DefaultTargets(templates, tag));
  }
  std::string existing;
  const bool present = Exists(filterFile);
  if (present && !ReadAll(filterFile, existing, error)) return Fail(error);
  bool changed = false;
  const std::string bytes = SyncFilter(existing, wanted, &changed);
  if (present && !changed) return kOk;
  if (!MakeDirs(DirName(filterFile), error) || !WriteAtomically(filterFile, bytes, error)) {
    return Fail(error);
  }
  return kOk;
}

int Usage() {
  std::fprintf(stderr,
               "usage: notification_utils --gen_category_file TEXTDIR LANG\n"
               "       notification_utils --sync_setting ENU_CATEGORY_FILE FILTER_FILE\n");
  return kUsage;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string option = argv[1];
  if (option == "--gen_category_file") return GenCategoryFile(argv[2], argv[3]);
  if (option == "--sync_setting") return SyncSetting(argv[2], argv[3]);
  return Usage();
}

}  // namespace notification_utils
