#include "frame/JsonText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

#include "wlibc/wlibc.h"

namespace pn {
namespace {

// One reader and one writer of each kind, built once: building them costs more than a small
// parse (a Device list parses one text per device). Neither keeps state between documents; the
// lock keeps two threads out of one document. Not thread_local: the module is loaded with
// dlopen, and dynamic TLS of a library that hosts load and unload trips LeakSanitizer.
std::mutex gTextMutex;

Json::CharReader& Reader() {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

std::unique_ptr<Json::StreamWriter> MakeWriter(const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

std::string Write(const Json::Value& value, bool indented) {
  static const std::unique_ptr<Json::StreamWriter> compact = MakeWriter("");
  static const std::unique_ptr<Json::StreamWriter> pretty = MakeWriter("  ");
  std::ostringstream out;
  const std::lock_guard<std::mutex> lock(gTextMutex);
  (indented ? pretty : compact)->write(value, &out);
  return out.str();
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
    const std::lock_guard<std::mutex> lock(gTextMutex);
    if (!Reader().parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
      return false;
    }
  } catch (const std::exception&) {  // nesting beyond the reader's stack limit throws
    return false;
  }
  out = std::move(parsed);
  return true;
}

bool fromFile(Json::Value& out, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char buffer[16384];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return fromString(out, content);
}

bool toFile(const Json::Value& value, const std::string& path, size_t maxBytes) {
  const std::string text = Write(value, true) + "\n";
  // What the readers would refuse (nesting beyond their limit, a file larger than they read)
  // must not replace a readable file.
  if (text.size() > maxBytes) return false;
  Json::Value readBack;
  if (!fromString(readBack, text)) return false;
  return WLIBCFileReplace(path.c_str(), text.data(), text.size(), 0666 & ~CurrentUmask()) == 0;
}

FileLock::FileLock(const std::string& path) : fd_(WLIBCFileLock(path.c_str())) {}

FileLock::~FileLock() { WLIBCFileUnlock(fd_); }

std::string toString(const Json::Value& value) { return Write(value, false); }

}  // namespace pn
