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
#include "wlibc/wlibc.h"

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

// Replaces path's content atomically, keeping an existing target's owner and mode, as every
// writer of these files does: the caller holds the path's lock (WLIBCFileLock), and what a
// killed earlier writer left beside the target goes first.
bool WriteAtomically(const std::string& path, const std::string& bytes, std::string& error) {
  if (WLIBCFileReplace(path.c_str(), bytes.data(), bytes.size(), 0644) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A file's lock for the length of a scope.
class Lock {
 public:
  explicit Lock(const std::string& path) : fd_(WLIBCFileLock(path.c_str())) {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { WLIBCFileUnlock(fd_); }
  bool Held(const std::string& path, std::string& error) const {
    if (fd_ < 0) error = "cannot lock " + path + ": " + std::strerror(errno);
    return fd_ >= 0;
  }

 private:
  int fd_;
};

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
  const std::string categoryFile = langDir + "/" + kCategoryName;
  if (!MakeDirs(langDir, error)) return Fail(error);
  const Lock lock(categoryFile);
  if (!lock.Held(categoryFile, error) || !WriteAtomically(categoryFile, bytes, error)) {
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
  // Held from the read to the rename, so that a Filter set meanwhile loses nothing.
  if (!MakeDirs(DirName(filterFile), error)) return Fail(error);
  const Lock lock(filterFile);
  if (!lock.Held(filterFile, error)) return Fail(error);
  std::string existing;
  const bool present = Exists(filterFile);
  if (present && !ReadAll(filterFile, existing, error)) return Fail(error);
  bool changed = false;
  const std::string bytes = SyncFilter(existing, wanted, &changed);
  if (present && !changed) return kOk;
  if (!WriteAtomically(filterFile, bytes, error)) return Fail(error);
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
