#include "frame/JsonText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

namespace pn {
namespace {

std::unique_ptr<Json::CharReader> MakeReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

std::string Write(const Json::Value& value, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

bool fromString(Json::Value& out, const std::string& text) {
  Json::Value parsed;
  std::string errors;
  try {
    if (!MakeReader()->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      return false;
    }
  } catch (const std::exception&) {  // nesting beyond the reader's stack limit throws
    return false;
  }
  out = std::move(parsed);
  return true;
}

bool fromFile(Json::Value& out, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return false;
  return fromString(out, content.str());
}

bool toFile(const Json::Value& value, const std::string& path) {
  const std::string text = Write(value, "  ") + "\n";
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) return false;

  struct stat target;
  bool ok = true;
  if (::stat(path.c_str(), &target) == 0) {
    ok = ::fchmod(fd, target.st_mode & 07777) == 0;
    if (ok && (target.st_uid != ::geteuid() || target.st_gid != ::getegid())) {
      ok = ::fchown(fd, target.st_uid, target.st_gid) == 0;
    }
  } else {
    ok = ::fchmod(fd, 0666 & ~CurrentUmask()) == 0;
  }
  ok = ok && WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::string toString(const Json::Value& value) { return Write(value, ""); }

}  // namespace pn
