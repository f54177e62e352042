/*
 * Tests the streaming filter that drops <think>…</think> blocks from output that arrives in
 * pieces. ThinkFilter carries state between calls: inside marks an open block, and pending holds a
 * trailing piece that might still become a tag. So each call releases only text that cannot start
 * a tag. run feeds every delta to one filter in order, because a fresh filter per delta would lose
 * that state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term/think_filter.h"

namespace kestrune::term {
namespace {

// Feeds the deltas to one filter and returns what each call released.
std::vector<std::string> run(std::vector<std::string> deltas) {
  ThinkFilter f;
  std::vector<std::string> out;
  for (const auto& d : deltas) out.push_back(filter_think_chunk(f, d));
  return out;
}

using Outs = std::vector<std::string>;

// Tags match only exactly and in lower case. A held '<' is released as soon as the next text rules
// out a tag. A closing tag outside a block is plain text. An open block swallows everything after
// it. Controls are stripped except tab and line feed, including DEL and the two-byte C1 forms,
// while the text after ESC is kept.
TEST(ThinkFilter, StreamsAsTheTagsAllow) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    Outs expected;
  } cases[] = {
      {"block inside one delta", {"Hi <think>plan</think>there"}, {"Hi there"}},
      {"tag split over three deltas",
       {"A<th", "ink>reason</thi", "nk>B"},
       {"A", "", "B"}},
      {"held '<' released before unrelated text", {"x<", "b"}, {"x", "<b"}},
      {"held '<' completed later", {"x<", "think>y</think>z"}, {"x", "z"}},
      {"closing tag outside is text", {"a</think>b"}, {"a</think>b"}},
      {"upper-case tag is text", {"<THINK>x</THINK>"}, {"<THINK>x</THINK>"}},
      {"unclosed block suppresses the rest", {"a<think>b", "c", "d</thin"}, {"a", "", ""}},
      {"controls stripped, TAB and LF kept",
       {"l1\r\n\x1b[31mred\tx\x7f\xc2\x85y\x01"},
       {"l1\n[31mred\txy"}},
      {"multi-byte text is never split", {"\u00e9<th", "\u00e9"}, {"\u00e9", "<th\u00e9"}},
      {"partial closing tag held inside then completed", {"<think>r</", "think>ok"}, {"", "ok"}},
      {"partial tag that stops matching is released", {"a<thi", "nkx"}, {"a", "<thinkx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.deltas), c.expected) << c.name;
}

// "text<think" releases "text" and holds "<think", because the '>' has not arrived yet. Once
// inside the block, a trailing "</think" is held in the same way while nothing is released.
TEST(ThinkFilter, HoldsAtMostAPartialTag) {
  ThinkFilter f;
  EXPECT_EQ(filter_think_chunk(f, "text<think"), "text");
  EXPECT_EQ(f.pending, "<think");
  EXPECT_EQ(filter_think_chunk(f, ">deep</think"), "");
  EXPECT_TRUE(f.inside);
  EXPECT_EQ(f.pending, "</think");
}

// Gives the length of the longest suffix of the text that is a proper prefix of the tag. A
// complete tag gives 0, because a whole tag is matched rather than held.
TEST(ThinkFilter, PartialTagSuffix) {
  EXPECT_EQ(partial_tag_suffix_len("abc<thin", "<think>"), 5u);
  EXPECT_EQ(partial_tag_suffix_len("abc<think>", "<think>"), 0u);  // whole tag is no proper prefix
  EXPECT_EQ(partial_tag_suffix_len("<", "</think>"), 1u);
  EXPECT_EQ(partial_tag_suffix_len("", "<think>"), 0u);
  EXPECT_EQ(partial_tag_suffix_len("x</thin", "</think>"), 6u);
}

// ESC, BEL, CR and the C1 byte 0x9b are removed. The no-break space U+00A0 shares the lead byte
// 0xc2 with C1 controls but is kept, because it is not a control.
TEST(StripControls, RemovesC0ButTabAndLineFeedDelAndC1) {
  EXPECT_EQ(strip_controls("a\x1b]0;t\x07" "b\r\n\tc\xc2\x9b" "d\xc2\xa0" "e"), "a]0;tb\n\tcd\xc2\xa0" "e");
}

}  // namespace
}  // namespace kestrune::term
