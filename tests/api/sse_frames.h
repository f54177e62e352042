// Reading server-sent event streams in tests: our own frame reader and the
// pinned eventsource-parser (tests/peers/eventsource), keep-alives left out.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "storage/scoped_fixtures.h"
#include "types/json.h"
#include "test_paths.h"

namespace kestrune::testing_api {

// One event's fields; an absent field stays empty. Defaulted equality lets the output of both
// readers be compared directly.
struct SseFrame {
  std::string event;
  std::string data;
  std::string id;
  bool operator==(const SseFrame&) const = default;
};

// Splits on blank lines, and drops any trailing text with no "\n\n" after it. Blocks starting with
// ':' are keep-alives and are skipped. Only "event: ", "data: " and "id: " with one space count,
// and a later line of the same field overwrites an earlier one, so multi-line data keeps only its
// last line.
inline std::vector<SseFrame> sse_frames_of(const std::string& body) {
  std::vector<SseFrame> out;
  size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    if (block.starts_with(":")) continue;
    SseFrame f;
    size_t line_start = 0;
    while (line_start <= block.size()) {
      auto nl = block.find('\n', line_start);
      std::string line = block.substr(line_start, nl == std::string::npos ? std::string::npos : nl - line_start);
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("data: ")) f.data = line.substr(6);
      if (line.starts_with("id: ")) f.id = line.substr(4);
      if (nl == std::string::npos) break;
      line_start = nl + 1;
    }
    out.push_back(f);
  }
  return out;
}

// Writes the body to a temporary file and pipes it through the node script. A nonzero exit fails
// the expectation, but whatever output was read is still parsed.
inline std::vector<SseFrame> sse_frames_by_reference_parser(const std::string& body) {
  storage::testing::TempDir dir;
  std::string input = dir.file("stream.txt");
  { std::ofstream(input, std::ios::binary) << body; }
  std::string cmd = "node '" + kestrune::testing::source_dir() + "/tests/peers/eventsource/parse_events.mjs' < '" + input + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << "node failed; run scripts/setup to install the test peers";
  std::vector<SseFrame> frames;
  size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    // Each output line is one JSON object holding event, data and id as strings.
    auto j = types::parse_json(out.substr(pos, nl - pos));
    frames.push_back({j["event"].get<std::string>(), j["data"].get<std::string>(), j["id"].get<std::string>()});
    pos = nl + 1;
  }
  return frames;
}

}  // namespace kestrune::testing_api
