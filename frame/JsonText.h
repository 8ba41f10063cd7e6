// Text and file helpers over Json::Value, used for every parameter, result and JSON file.
#ifndef PN_FRAME_JSONTEXT_H_
#define PN_FRAME_JSONTEXT_H_

#include <json/value.h>

#include <cstddef>
#include <string>

namespace pn {

// Parses JSON text into out. False (out untouched) when the text is not valid JSON.
bool fromString(Json::Value& out, const std::string& text);
// As fromString with the content of a file; false when it cannot be read or parsed.
bool fromFile(Json::Value& out, const std::string& path);
// Writes the value as JSON text, replacing the file's content atomically (WLIBCFileReplace:
// owner and mode of an existing target kept where the process may, a symbolic link refused,
// what a killed writer left removed). False (the target as it was) when it cannot be written,
// when fromString could not read the text back, or when the text is longer than maxBytes
// (the most that the file's readers take). The caller holds the path's FileLock.
bool toFile(const Json::Value& value, const std::string& path, size_t maxBytes);

// The exclusive lock of a file's writers (WLIBCFileLock: "path.lock" beside it), held for the
// scope from the read to the rename; waits for another holder. ok() is false when the lock
// file cannot be opened: the caller must then not write.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Compact JSON text; the same value always gives the same text (members in name order).
std::string toString(const Json::Value& value);

}  // namespace pn

#endif  // PN_FRAME_JSONTEXT_H_
