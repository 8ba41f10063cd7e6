// The driver of a fuzz entry in builds without libFuzzer: every input of the corpus and of the
// regression folders once, then mutations of them until -runs=N executions, the same for every
// seed (-seed=S). It takes libFuzzer's command line, so an entry runs alike in either build:
//
//   ENTRY [-runs=N] [-seed=S] [-max_len=N] [-artifact_prefix=P] FILE_OR_DIR...
//
// An entry reports a fault by aborting (or through a sanitizer); the exit status is 0 when
// every execution returned.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// Bytes that change the structure of the readers' formats (JSON, key/value lines, arguments).
const std::string kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               "\"",
                               ":",
                               ",",
                               "=",
                               "\n",
                               "\\",
                               "\\u0000",
                               "\\ud800",
                               "null",
                               "true",
                               "1e999",
                               "-0",
                               "9223372036854775808",
                               "%",
                               "/",
                               "..",
                               "\xc3",
                               "\xff",
                               std::string(1, '\0')};

void Collect(const std::string& path, std::vector<std::string>* files) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  if (!S_ISDIR(info.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) Collect(path + "/" + name, files);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The input being executed, written to PREFIX "crash-<entry>" when the entry aborts or
// crashes, so that it can become a regression input. The prefix defaults to an ignored folder
// of the working directory, never the working directory itself, so that a run from a source
// tree leaves nothing there to be committed by mistake.
const std::string* gCurrent = nullptr;
std::string gArtifactPrefix = "fuzz-artifacts/";
std::string gCrashPath;  // built before any fault: the handler allocates nothing

void OnFault(int signal) {
  if (gCurrent != nullptr) {
    const size_t slash = gArtifactPrefix.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      gArtifactPrefix[slash] = '\0';
      ::mkdir(gArtifactPrefix.c_str(), 0755);
      gArtifactPrefix[slash] = '/';
    }
    const int fd = ::open(gCrashPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (::write(fd, gCurrent->data(), gCurrent->size()) < 0) {
      }
      ::close(fd);
    }
    static const char kNote[] = "replay: the input is in ";
    if (::write(2, kNote, sizeof(kNote) - 1) < 0 ||
        ::write(2, gCrashPath.data(), gCrashPath.size()) < 0 || ::write(2, "\n", 1) < 0) {
    }
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void Execute(const std::string& input) {
  gCurrent = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  gCurrent = nullptr;
}

class Mutator {
 public:
  Mutator(uint32_t seed, size_t maxLength) : random_(seed), maxLength_(maxLength) {}

  std::string Mutate(const std::vector<std::string>& inputs) {
    std::string bytes = inputs.empty() ? std::string() : inputs[Below(inputs.size())];
    const size_t steps = 1 + Below(4);
    for (size_t step = 0; step < steps; ++step) Step(bytes, inputs);
    if (bytes.size() > maxLength_) bytes.resize(maxLength_);
    return bytes;
  }

 private:
  size_t Below(size_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(random_);
  }

  void Step(std::string& bytes, const std::vector<std::string>& inputs) {
    const size_t at = Below(bytes.size() + 1);
    switch (Below(7)) {
      case 0:  // flip a bit
        if (!bytes.empty()) bytes[Below(bytes.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // any byte
        bytes.insert(at, 1, static_cast<char>(Below(256)));
        break;
      case 2: {  // drop a range
        const size_t length =
            Below(std::min<size_t>(bytes.size() - std::min(at, bytes.size()), 16) + 1);
        bytes.erase(std::min(at, bytes.size()), length);
        break;
      }
      case 3: {  // repeat a range
        if (bytes.empty()) break;
        const size_t from = Below(bytes.size());
        const std::string piece = bytes.substr(from, 1 + Below(32));
        bytes.insert(at, piece);
        break;
      }
      case 4: {  // a structural token
        bytes.insert(at, kTokens[Below(sizeof(kTokens) / sizeof(kTokens[0]))]);
        break;
      }
      case 5: {  // splice another input in
        if (inputs.empty()) break;
        const std::string& other = inputs[Below(inputs.size())];
        const size_t from = Below(other.size() + 1);
        bytes = bytes.substr(0, at) + other.substr(from);
        break;
      }
      default:  // cut
        bytes.resize(at);
        break;
    }
  }

  std::mt19937 random_;
  size_t maxLength_;
};

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  long runs = 0;
  uint32_t seed = 1;
  size_t maxLength = 64 * 1024;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::atol(arg.c_str() + 6);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = static_cast<uint32_t>(std::strtoul(arg.c_str() + 6, nullptr, 10));
    } else if (arg.rfind("-max_len=", 0) == 0) {
      maxLength = std::strtoul(arg.c_str() + 9, nullptr, 10);
    } else if (arg.rfind("-artifact_prefix=", 0) == 0) {
      gArtifactPrefix = arg.substr(17);
    } else if (arg.rfind("-", 0) == 0) {
      // Other libFuzzer options mean nothing to a replay.
    } else {
      Collect(arg, &files);
    }
  }

  gCrashPath = gArtifactPrefix + "crash-" + program_invocation_short_name;
  std::vector<std::string> inputs;
  for (const std::string& file : files) inputs.push_back(ReadAll(file));
  long executions = 0;
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, OnFault);
  for (const std::string& input : inputs) {
    Execute(input);
    ++executions;
  }
  Mutator mutator(seed, maxLength);
  while (executions < runs) {
    Execute(mutator.Mutate(inputs));
    ++executions;
  }
  std::printf("replay: %ld executions, %zu inputs, seed %u\n", executions, inputs.size(), seed);
  return 0;
}
