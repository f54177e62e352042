// The event-stream decoder and the newline-delimited JSON reader. The first
// byte picks where the body is cut into feeds (and the second byte small
// size limits); every cut must give the same items as one whole feed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/ndjson.h"
#include "http/sse.h"

using namespace kestrune;

namespace {

template <typename Decoder, typename Item>
std::vector<Item> decode(Decoder decoder, const std::vector<std::string_view>& pieces) {
  std::vector<Item> out;
  for (std::string_view piece : pieces) decoder.feed(piece, out);
  decoder.finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned stride = 1 + data[0] % 16;
  const bool small = data[1] & 1;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::vector<std::string_view> whole{body};
  const std::vector<std::string_view> pieces = fuzz_cut(body, stride);

  http::SseLimits limits;
  if (small) limits = {.max_line_bytes = 24, .max_event_bytes = 40};
  auto sse_whole = decode<http::SseDecoder, http::SseItem>(http::SseDecoder(limits), whole);
  auto sse_cut = decode<http::SseDecoder, http::SseItem>(http::SseDecoder(limits), pieces);
  fuzz_check(sse_whole == sse_cut, "event stream items depend on how the body was cut");

  const size_t max_line = small ? 24 : 16u << 20;
  auto lines_whole = decode<http::NdjsonReader, http::NdjsonItem>(http::NdjsonReader(max_line), whole);
  auto lines_cut = decode<http::NdjsonReader, http::NdjsonItem>(http::NdjsonReader(max_line), pieces);
  fuzz_check(lines_whole == lines_cut, "JSON lines depend on how the body was cut");
  return 0;
}
