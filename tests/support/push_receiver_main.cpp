// wexo-push-receiver: a phone's push endpoint for the demo, on 127.0.0.1. Prints one line of
// JSON per push it receives ({"path", "id", "body"}) and answers 200, until SIGTERM/SIGINT.
//
//   wexo-push-receiver [--port PORT]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "push_receiver.h"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: wexo-push-receiver [--port PORT]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the serving thread inherits the mask

  pn_test::PushReceiver receiver(nullptr, port);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  if (!receiver.Listen([&](const pn_test::PushRequest& request) {
        Json::Value line(Json::objectValue);
        line["path"] = request.path;
        const auto id = request.headers.find("x-wexo-delivery");
        line["id"] = id != request.headers.end() ? id->second : "";
        line["body"] = request.body;
        std::printf("%s\n", Json::writeString(writer, line).c_str());
        std::fflush(stdout);
      })) {
    std::fprintf(stderr, "wexo-push-receiver: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::fprintf(stderr, "wexo-push-receiver: listening on 127.0.0.1:%d\n", receiver.port());
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
