// Fuzz entry: a message as the HTTP process could send it to the runner: a byte stream cut
// into frames, each frame's body through the runner's validation of requests. A request that
// passes names a known op and is an object, and no token's scope lets it make what only a
// session may; a frame decoder that refuses once refuses for good.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webapi/http/channel.h"
#include "webapi/http/runner.h"
#include "webapi/http/tokens.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wexo::http;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The bytes alone, as one frame's body.
  if (const auto request = ParseRunnerRequest(bytes)) {
    Check(request->message.isObject() && !request->Name().empty());
    // A session or a token names the caller, never both; no scope reaches the token ops.
    if (request->NeedsSession()) {
      Check(request->message.isMember("sid") != request->message.isMember("bearer"));
    }
    for (TokenScope scope : {TokenScope::kSend, TokenScope::kRead, TokenScope::kAll}) {
      const bool allowed = TokenAllows(scope, "alice", request->Name(), request->message);
      Check(!allowed || TokenNamesCaller(request->Name()));
      Check(!allowed || !AdminOnlyCall(request->message, "alice"));
    }
  }

  // The bytes as a stream, fed in two pieces, each frame through the validation.
  FrameDecoder decoder;
  const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  decoder.Append(bytes.data(), cut);
  decoder.Append(bytes.data() + cut, size - cut);
  Frame frame;
  FrameDecoder::Result result;
  size_t frames = 0;
  while ((result = decoder.Next(&frame)) == FrameDecoder::Result::kFrame) {
    ++frames;
    Check(frame.body.size() + kFrameHeaderBytes <= size);
    if (const auto request = ParseRunnerRequest(frame.body)) {
      Check(request->message.isObject());
      // What passes is sent on as the runner would pass it.
      Check(EncodeFrame(frame.id, CompactJson(request->message)).size() >= kFrameHeaderBytes);
    }
  }
  if (result == FrameDecoder::Result::kBad)
    Check(decoder.Next(&frame) == FrameDecoder::Result::kBad);
  Check(frames * kFrameHeaderBytes <= size);
  return 0;
}
