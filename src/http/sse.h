// Incremental decoder of server-sent events (the text/event-stream format).
//
// Bytes go in as they arrive, split anywhere; complete events come out. The
// decoder handles LF, CRLF and CR line endings (also a CRLF split between two
// feeds), a byte-order mark at the very start, comment lines, multi-line
// data, and the event, id and retry fields. It is a plain value: no I/O, no
// locking; one decoder per stream, used by one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrune::http {

struct SseEvent {
  std::string event;  // the event type; "message" when the event named none
  std::string data;   // the event's data lines joined with "\n"
  std::string id;     // the last event id seen on the stream so far
  std::optional<uint64_t> retry;  // a retry field within this event (ms)
  bool operator==(const SseEvent&) const = default;
};

// A failure while reading an event stream. The decoder itself reports Utf8
// (a line that is not UTF-8) and Parse (a line or an event beyond the size
// limits); Transport is for the reader of the byte source.
struct SseError {
  enum class Kind { Transport, Utf8, Parse };
  Kind kind = Kind::Parse;
  std::string detail;
  // "Transport error: {}", "UTF8 error: {}" or "Parse error: {}".
  std::string text() const;
  bool operator==(const SseError&) const = default;
};

using SseItem = std::variant<SseEvent, SseError>;

struct SseLimits {
  // A longer line is reported once as a Parse error and skipped.
  size_t max_line_bytes = 16u << 20;
  // Data of one event beyond this is reported once as a Parse error.
  size_t max_event_bytes = 16u << 20;
};

class SseDecoder {
 public:
  explicit SseDecoder(SseLimits limits = {});

  // Decodes `bytes` and appends every event completed by them, and every
  // error, to `out` in stream order. An event with a faulty line (not UTF-8,
  // too long) is dropped after its error is reported.
  void feed(std::string_view bytes, std::vector<SseItem>& out);

  // The byte source has ended: a line or event that was not finished is
  // discarded, as the format requires. The decoder starts afresh afterwards.
  void finish(std::vector<SseItem>& out);

  const std::string& last_event_id() const { return last_id_; }
  // The reconnection time the stream last asked for, in milliseconds.
  std::optional<uint64_t> reconnection_time() const { return retry_; }

 private:
  void take_line(std::string_view line, std::vector<SseItem>& out);
  void dispatch(std::vector<SseItem>& out);
  void append_partial(std::string_view bytes, std::vector<SseItem>& out);
  void reset_event();

  SseLimits limits_;
  std::string line_;          // an unfinished line carried over between feeds
  bool cr_pending_ = false;   // the last feed ended in CR; a leading LF belongs to it
  bool at_start_ = true;      // no line seen yet (a BOM may lead the first one)
  bool skipping_line_ = false;  // the current line went over the limit
  bool event_broken_ = false;   // the current event lost a line
  std::string data_;
  std::string event_;
  std::optional<uint64_t> event_retry_;
  std::string last_id_;
  std::optional<uint64_t> retry_;
};

}  // namespace kestrune::http
