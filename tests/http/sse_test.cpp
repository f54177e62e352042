/*
 * Tests the server-sent-events decoder against a table of inputs. Each input is decoded whole, one
 * byte at a time, and split in two at every position, and all of these must give the same items.
 * An item is either an event or an error; an error takes the place of the event it spoils, and
 * decoding goes on after it. Separate tests check the error prefixes, check that the last id and
 * the reconnection time persist across events, and check that a CR ending one feed pairs with an
 * LF starting the next instead of counting as two line ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/sse.h"

using namespace kestrune::http;
using namespace std::string_literals;

namespace {

// Feeds the whole input at once, then calls finish. Per the end-of-input cases, finish drops an
// unfinished line or event.
std::vector<SseItem> decode(std::string_view input, SseLimits limits = {}) {
  SseDecoder d(limits);
  std::vector<SseItem> out;
  d.feed(input, out);
  d.finish(out);
  return out;
}

// The same input fed in two pieces, cut at `at`.
std::vector<SseItem> decode_split(std::string_view input, size_t at, SseLimits limits = {}) {
  SseDecoder d(limits);
  std::vector<SseItem> out;
  d.feed(input.substr(0, at), out);
  d.feed(input.substr(at), out);
  d.finish(out);
  return out;
}

// One feed per byte is the hardest chunking for CRLF pairing, for multi-byte UTF-8 sequences and
// for the byte-order mark.
std::vector<SseItem> decode_bytewise(std::string_view input, SseLimits limits = {}) {
  SseDecoder d(limits);
  std::vector<SseItem> out;
  for (char c : input) d.feed(std::string_view(&c, 1), out);
  d.finish(out);
  return out;
}

// Builds an expected event. The defaults are type "message", an empty id and no retry, which is
// what the decoder gives an event that set none of these.
SseEvent ev(std::string data, std::string type = "message", std::string id = "",
            std::optional<uint64_t> retry = std::nullopt) {
  return SseEvent{std::move(type), std::move(data), std::move(id), retry};
}

SseError err(SseError::Kind k, std::string detail) { return SseError{k, std::move(detail)}; }

struct Case {
  const char* name;
  std::string input;
  std::vector<SseItem> expected;
  SseLimits limits{};
};

std::vector<Case> cases() {
  using K = SseError::Kind;
  // Limits {16, 1024} cap a line at 16 bytes, and "data: 0123456789abcdef" is 22 bytes. Limits
  // {64, 12} cap an event's data at 12 bytes: two 7-byte data lines joined with an LF already make
  // 15 bytes, so that whole event becomes one error and the next event is unaffected.
  return {
      {"single event", "data: a\n\n", {ev("a")}},
      {"multi-line data joined with LF", "data: a\ndata: b\ndata:\n\n", {ev("a\nb\n")}},
      {"CRLF endings", "data: a\r\ndata: b\r\n\r\ndata: c\r\n\r\n", {ev("a\nb"), ev("c")}},
      {"CR endings", "data: a\rdata: b\r\rdata: c\r\r", {ev("a\nb"), ev("c")}},
      {"mixed endings", "data: a\r\n\ndata: b\r\rdata: c\n\r\n", {ev("a"), ev("b"), ev("c")}},
      {"byte-order mark at the start", "\xEF\xBB\xBF" "data: x\n\n", {ev("x")}},
      {"byte-order mark later is part of the field name",
       "data: x\n\n\xEF\xBB\xBF" "data: y\n\ndata: z\n\n",
       {ev("x"), ev("z")}},
      {"comments and keep-alives", ": ping\n\n:\ndata: x\n: inside\n\n", {ev("x")}},
      {"one leading blank stripped, others kept", "data:x\n\ndata:  y \n\n", {ev("x"), ev(" y ")}},
      {"field without colon is an empty value", "data\n\ndata\ndata\n\n", {ev(""), ev("\n")}},
      {"event type, id and retry",
       "event: delta\nid: 7\nretry: 1500\ndata: {}\n\ndata: next\n\n",
       {ev("{}", "delta", "7", 1500), ev("next", "message", "7")}},
      {"retry that is not all digits is ignored", "retry: 15x\ndata: a\n\nretry:\ndata: b\n\n",
       {ev("a"), ev("b")}},
      {"id holding NUL is ignored", "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\nid\ndata: c\n\n"s,
       {ev("a", "message", "1"), ev("b", "message", "1"), ev("c", "message", "")}},
      {"event type without data dispatches nothing and is reset", "event: x\n\ndata: y\n\n", {ev("y")}},
      {"unknown fields ignored", "foo: bar\ndata: a\nbaz\n\n", {ev("a")}},
      {"unfinished event at the end is dropped", "data: a\n\ndata: b\n", {ev("a")}},
      {"unfinished line at the end is dropped", "data: a\n\ndata: b", {ev("a")}},
      {"done marker is plain data", "data: [DONE]\n\n", {ev("[DONE]")}},
      {"invalid UTF-8 drops its event only",
       "data: ok\n\ndata: b\xFFz\ndata: more\n\ndata: after\n\n",
       {ev("ok"), err(K::Utf8, "invalid utf-8 sequence of 1 bytes from index 7"), ev("after")}},
      {"truncated UTF-8 sequence", "data: \xE2\x82\n\ndata: x\n\n",
       {err(K::Utf8, "incomplete utf-8 byte sequence from index 6"), ev("x")}},
      {"line over the limit is skipped with its event",
       "data: 0123456789abcdef\n\ndata: short\n\n",
       {err(K::Parse, "line longer than 16 bytes"), ev("short")},
       SseLimits{16, 1024}},
      {"event data over the limit",
       "data: 0123456\ndata: 0123456\ndata: x\n\ndata: ok\n\n",
       {err(K::Parse, "event data longer than 12 bytes"), ev("ok")},
       SseLimits{64, 12}},
  };
}

}  // namespace

TEST(SseDecoder, DecodesEveryCaseWhateverTheChunking) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.input, c.limits), c.expected);
    EXPECT_EQ(decode_bytewise(c.input, c.limits), c.expected);
    // ASSERT in the split loop stops the case at its first failing cut, so one fault does not
    // repeat for every position.
    for (size_t at = 0; at <= c.input.size(); ++at) {
      ASSERT_EQ(decode_split(c.input, at, c.limits), c.expected) << "split at " << at;
    }
  }
}

TEST(SseDecoder, ErrorTextsCarryTheirPrefixes) {
  EXPECT_EQ(err(SseError::Kind::Transport, "reset").text(), "Transport error: reset");
  EXPECT_EQ(err(SseError::Kind::Utf8, "bad").text(), "UTF8 error: bad");
  EXPECT_EQ(err(SseError::Kind::Parse, "long").text(), "Parse error: long");
}

TEST(SseDecoder, KeepsStreamStateAcrossEvents) {
  SseDecoder d;
  std::vector<SseItem> out;
  d.feed("id: abc\nretry: 250\ndata: 1\n\ndata: 2\n\n", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<SseEvent>(out[1]).id, "abc");
  EXPECT_EQ(std::get<SseEvent>(out[1]).retry, std::nullopt);  // retry belongs to the first event
  // These report stream-level state that was set by the first event's id and retry fields and is
  // still held after the second event.
  EXPECT_EQ(d.last_event_id(), "abc");
  EXPECT_EQ(d.reconnection_time(), 250u);
}

TEST(SseDecoder, CrAtTheEndOfOneFeedPairsWithLfAtTheStartOfTheNext) {
  SseDecoder d;
  std::vector<SseItem> out;
  // This feed ends in CR, so the decoder cannot yet tell a lone CR from CRLF. It must keep the CR
  // and swallow an LF that starts the next feed.
  d.feed("data: a\r", out);
  d.feed("\ndata: b\r", out);
  // LF ends line b. The CR then begins the blank line, whose LF arrives alone in the next feed and
  // must not dispatch a second time.
  d.feed("\n\r", out);
  d.feed("\n", out);
  // Two lines (a, b) then one blank line: a single event, no extra dispatch.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<SseEvent>(out[0]).data, "a\nb");
}
