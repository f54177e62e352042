/*
 * Drops "<think>" … "</think>" blocks from a stream of text deltas and removes terminal control
 * characters from what is released. filter_think_chunk appends each delta to the filter's pending
 * text and scans it, switching between outside and inside states as tags are found. Before
 * stopping, it keeps back only a trailing partial tag, measured by partial_tag_suffix_len.
 * Released text passes through append_without_controls, which strip_controls also uses on a whole
 * string.
 */
#include "term/think_filter.h"

namespace kestrune::term {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// UTF-8 continuation bytes have the top bits 10. A held-back suffix starting on one would split a
// character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t partial_tag_suffix_len(std::string_view text, std::string_view tag) {
  // A whole tag would already have been found by find(), so only proper prefixes are tried. For
  // "abc<thi" and "<think>", k = 6 fails and k = 4 matches "<thi".
  size_t longest = tag.size() > 0 ? tag.size() - 1 : 0;
  if (longest > text.size()) longest = text.size();
  for (size_t k = longest; k > 0; --k) {
    size_t start = text.size() - k;
    if (is_continuation_byte(text[start])) continue;
    if (text.substr(start) == tag.substr(0, k)) return k;
  }
  return 0;
}

void append_without_controls(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&](size_t end) { out.append(text.substr(run, end - run)); };
  for (size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t drop = 0;
    // Bytes 0x00–0x1F except TAB and LF, and DEL, are single-byte controls. C1 controls are
    // encoded as 0xC2 followed by 0x80–0x9F, so both bytes go. A 0xC2 as the last byte passes.
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
      drop = 1;
    } else if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) drop = 2;  // U+0080..U+009F
    }
    if (drop == 0) continue;
    // Copies the kept run before the dropped bytes. i then moves to the last dropped byte, so the
    // loop's ++i and the new run both start after them.
    flush(i);
    i += drop - 1;
    run = i + 1;
  }
  flush(text.size());
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_without_controls(out, text);
  return out;
}

std::string filter_think_chunk(ThinkFilter& filter, std::string_view chunk) {
  // Appending before scanning lets a tag split over deltas be matched whole.
  filter.pending.append(chunk);
  std::string_view rest = filter.pending;
  std::string released;
  for (;;) {
    if (!filter.inside) {
      size_t at = rest.find(kOpenTag);
      if (at != std::string_view::npos) {
        append_without_controls(released, rest.substr(0, at));
        // Text before the open tag is released; the tag itself is consumed and never shown.
        rest.remove_prefix(at + kOpenTag.size());
        filter.inside = true;
        continue;
      }
      // For pending "hi <th", keep is 3, so "hi " is released and "<th" waits for the next delta.
      size_t keep = partial_tag_suffix_len(rest, kOpenTag);
      append_without_controls(released, rest.substr(0, rest.size() - keep));
      rest.remove_prefix(rest.size() - keep);
      break;
    }
    size_t at = rest.find(kCloseTag);
    if (at != std::string_view::npos) {
      // Everything up to and including the close tag is discarded.
      rest.remove_prefix(at + kCloseTag.size());
      filter.inside = false;
      continue;
    }
    size_t keep = partial_tag_suffix_len(rest, kCloseTag);
    // Inside a block, all but a possible partial close tag is discarded without being released.
    rest.remove_prefix(rest.size() - keep);
    break;
  }
  // rest views pending, so it is copied into a new string before being assigned back.
  filter.pending = std::string(rest);
  return released;
}

}  // namespace kestrune::term
