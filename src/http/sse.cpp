/*
 * Decodes text/event-stream incrementally: feed cuts lines at CR, LF or CRLF, carrying a partial
 * line in line_ and a trailing CR in cr_pending_. take_line turns each complete line into fields,
 * and an empty line calls dispatch, which emits an SseEvent unless a broken line spoiled it.
 * reset_event then clears the per-event state, while last_id_ and retry_ persist for the stream.
 */
#include "http/sse.h"

#include <cstring>

#include <fmt/format.h>

#include "http/utf8.h"

namespace kestrune::http {

std::string SseError::text() const {
  switch (kind) {
    case Kind::Transport: return "Transport error: " + detail;
    case Kind::Utf8: return "UTF8 error: " + detail;
    case Kind::Parse: break;
  }
  return "Parse error: " + detail;
}

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The first CR or LF in [p, p + n), or nullptr.
const char* find_line_end(const char* p, size_t n) {
  // CR is searched only before the first LF, so the scan stops at whichever ending comes first;
  // for "a\nb\r" the LF at offset 1 is returned.
  auto lf = static_cast<const char*>(std::memchr(p, '\n', n));
  size_t until = lf ? static_cast<size_t>(lf - p) : n;
  auto cr = static_cast<const char*>(std::memchr(p, '\r', until));
  return cr ? cr : lf;
}

bool parse_retry(std::string_view v, uint64_t& out) {
  if (v.empty()) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // A digit that would overflow uint64_t rejects the whole value, so a huge retry is ignored
    // rather than wrapped.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

}  // namespace

SseDecoder::SseDecoder(SseLimits limits) : limits_(limits) {}

void SseDecoder::feed(std::string_view bytes, std::vector<SseItem>& out) {
  const char* base = bytes.data();
  size_t n = bytes.size();
  size_t i = 0;
  // A CR that ended the previous feed may be the first half of a CRLF; skipping a leading LF keeps
  // it from ending a second, empty line, which would dispatch the event.
  if (cr_pending_ && n > 0) {
    if (base[0] == '\n') i = 1;
    cr_pending_ = false;
  }
  while (i < n) {
    const char* end = find_line_end(base + i, n - i);
    if (!end) {
      append_partial(bytes.substr(i), out);
      return;
    }
    size_t pos = static_cast<size_t>(end - base);
    // The tail of an oversized line ends here; none of its bytes were buffered.
    if (skipping_line_) {
      skipping_line_ = false;
    } else if (line_.empty()) {
      auto line = bytes.substr(i, pos - i);
      if (line.size() > limits_.max_line_bytes) {
        out.push_back(SseError{SseError::Kind::Parse,
                               fmt::format("line longer than {} bytes", limits_.max_line_bytes)});
        event_broken_ = true;
      } else {
        take_line(line, out);
      }
    } else {
      append_partial(bytes.substr(i, pos - i), out);
      if (skipping_line_) {
        skipping_line_ = false;
      } else {
        std::string line = std::move(line_);
        line_.clear();
        take_line(line, out);
      }
    }
    at_start_ = false;
    if (*end == '\r') {
      if (pos + 1 < n) {
        if (base[pos + 1] == '\n') ++pos;
      } else {
        cr_pending_ = true;
      }
    }
    i = pos + 1;
  }
}

void SseDecoder::append_partial(std::string_view bytes, std::vector<SseItem>& out) {
  if (skipping_line_) return;
  if (line_.size() + bytes.size() > limits_.max_line_bytes) {
    out.push_back(SseError{SseError::Kind::Parse,
                           fmt::format("line longer than {} bytes", limits_.max_line_bytes)});
    line_.clear();
    line_.shrink_to_fit();
    skipping_line_ = true;
    event_broken_ = true;
    return;
  }
  line_.append(bytes);
}

void SseDecoder::take_line(std::string_view line, std::vector<SseItem>& out) {
  // Only the stream's first line may lose a byte-order mark; feed clears at_start_ after every
  // line.
  if (at_start_ && line.substr(0, kBom.size()) == kBom) line.remove_prefix(kBom.size());
  if (line.empty()) {
    dispatch(out);
    return;
  }
  if (line.front() == ':') return;  // a comment (servers send them to keep idle streams open)
  if (auto fault = check_utf8(line)) {
    out.push_back(SseError{SseError::Kind::Utf8, fault->describe()});
    event_broken_ = true;
    return;
  }
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (event_broken_) return;
    // The +1 counts the LF appended after each data line, so a single value of exactly
    // max_event_bytes is already refused.
    if (data_.size() + value.size() + 1 > limits_.max_event_bytes) {
      out.push_back(SseError{SseError::Kind::Parse,
                             fmt::format("event data longer than {} bytes", limits_.max_event_bytes)});
      event_broken_ = true;
      data_.clear();
      data_.shrink_to_fit();
      return;
    }
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    // An id holding a NUL byte is ignored; an accepted id persists and is copied into every later
    // event.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    uint64_t ms;
    if (parse_retry(value, ms)) {
      retry_ = ms;
      event_retry_ = ms;
    }
  }
  // Any other field is ignored.
}

void SseDecoder::dispatch(std::vector<SseItem>& out) {
  if (event_broken_ || data_.empty()) {
    reset_event();
    return;
  }
  data_.pop_back();  // the line feed after the last data line
  SseEvent ev;
  ev.event = event_.empty() ? std::string("message") : event_;
  ev.data = std::move(data_);
  ev.id = last_id_;
  ev.retry = event_retry_;
  out.push_back(std::move(ev));
  reset_event();
}

void SseDecoder::reset_event() {
  data_.clear();
  event_.clear();
  event_retry_.reset();
  event_broken_ = false;
}

// Never dispatches: pending data is dropped, while last_id_ and retry_ survive for a reconnected
// stream.
void SseDecoder::finish(std::vector<SseItem>&) {
  line_.clear();
  cr_pending_ = false;
  skipping_line_ = false;
  at_start_ = true;
  reset_event();
}

}  // namespace kestrune::http
