// Removes a model's private reasoning ("<think>" ... "</think>") from an
// answer streamed in pieces, also when a tag is split across pieces, and
// strips the control characters that could disturb a terminal.
//
// One filter serves one streamed answer; feed it every delta in order. It
// holds back at most a trailing partial tag (6 bytes outside a think block,
// 7 inside one); there is no flush: text still held when the stream ends is
// never shown. Cost is linear in the input (held text is never rescanned
// beyond the tag length).
//
// Not thread-safe: one owner feeds it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune::term {

struct ThinkFilter {
  std::string pending;  // received, neither released nor discarded yet
  bool inside = false;  // between "<think>" and its "</think>"
};

// Takes one delta; returns what may be shown now (possibly empty), without
// C0 controls other than TAB and LF, DEL and C1 controls.
std::string filter_think_chunk(ThinkFilter& filter, std::string_view chunk);

// Length of the longest proper prefix of `tag` that `text` ends with and
// that starts on a character boundary of `text`; 0 when there is none.
size_t partial_tag_suffix_len(std::string_view text, std::string_view tag);

// Appends `text` to `out` without C0 controls other than TAB and LF, DEL and
// C1 controls (U+0080 to U+009F). Other bytes, invalid ones included, pass.
void append_without_controls(std::string& out, std::string_view text);
std::string strip_controls(std::string_view text);

}  // namespace kestrune::term
