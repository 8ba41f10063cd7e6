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

#include "wlibc/wlibc.h"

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
  // What the reader would refuse (nesting beyond its limit) must not replace a readable file.
  Json::Value readBack;
  if (!fromString(readBack, text)) return false;
  return WLIBCFileReplace(path.c_str(), text.data(), text.size(), 0666 & ~CurrentUmask()) == 0;
}

FileLock::FileLock(const std::string& path) : fd_(WLIBCFileLock(path.c_str())) {}

FileLock::~FileLock() { WLIBCFileUnlock(fd_); }

std::string toString(const Json::Value& value) { return Write(value, ""); }

}  // namespace pn
