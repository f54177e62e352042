/*
 * Checks Diag, a tree of tuples, records, lists, texts and integers rendered as debug text,
 * compactly or, with render(true), one item per line, with four-space indents and trailing commas.
 * It also checks debug_quote's escaping and how format_error_chain lays out the messages that
 * nested with_context calls wrap around a thrown error.
 */
#include <gtest/gtest.h>

#include "types/error.h"

using namespace kestrune::types;

TEST(Diag, Forms) {
  EXPECT_EQ(Diag::tuple("NotFound").render(), "NotFound");
  // Text parts are quoted and escaped, so the inner quote becomes `\"`.
  EXPECT_EQ(Diag::tuple("DuplicateKey", {Diag::text("a\"b")}).render(), "DuplicateKey(\"a\\\"b\")");
  EXPECT_EQ(Diag::tuple("Llm", {Diag::tuple("Provider", {Diag::text("x")})}).render(), "Llm(Provider(\"x\"))");
  EXPECT_EQ(Diag::tuple("LinkBroken", {Diag::integer(7), Diag::integer(9)}).render(), "LinkBroken(7, 9)");
  // Even a single argument goes on its own line with a trailing comma when pretty.
  EXPECT_EQ(Diag::tuple("NotFound", {Diag::text("t")}).render(true), "NotFound(\n    \"t\",\n)");
  auto git = Diag::record("Git", {{"program", Diag::text("git")},
                                  {"args", Diag::list({Diag::text("status")})},
                                  {"code", Diag::integer(1)}});
  EXPECT_EQ(git.render(), "Git { program: \"git\", args: [\"status\"], code: 1 }");
  EXPECT_EQ(git.render(true),
            "Git {\n    program: \"git\",\n    args: [\n        \"status\",\n    ],\n    code: 1,\n}");
  // An empty list stays `[]` when pretty, with no lines or commas inside.
  EXPECT_EQ(Diag::list({}).render(true), "[]");
}

TEST(Diag, QuotesTexts) {
  EXPECT_EQ(debug_quote("a\\b\n\r\t"), "\"a\\\\b\\n\\r\\t\"");
  EXPECT_EQ(debug_quote(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug_quote("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(debug_quote("\xC3\xA9"), "\"\xC3\xA9\"");
}

namespace {
// Minimal Error subtype with the base constructors, thrown as the innermost cause.
struct Leaf : Error {
  using Error::Error;
};
}  // namespace

TEST(ErrorChain, PrintsCausesAsTheCommandLineDoes) {
  std::exception_ptr single, many;
  try {
    with_context("open SQLite store", [] { throw Leaf("disk full"); });
  } catch (...) {
    single = std::current_exception();
  }
  // A single cause is printed unnumbered under `Caused by:`.
  EXPECT_EQ(format_error_chain(single), "Error: open SQLite store\n\nCaused by:\n    disk full");
  try {
    with_context("load settings for serve", [] {
      with_context("loading /x.yaml", [] { throw Leaf("config: bad\nsecond line"); });
    });
  } catch (...) {
    many = std::current_exception();
  }
  // Two or more causes are numbered from 0, and a message's later lines are indented to line up
  // under its text.
  EXPECT_EQ(format_error_chain(many),
            "Error: load settings for serve\n\nCaused by:\n    0: loading /x.yaml\n    1: config: bad\n       second line");
  // The chain holds both contexts and the leaf, outermost first.
  EXPECT_EQ(error_chain(many).size(), 3u);
  try {
    throw Leaf("plain");
  } catch (...) {
    // With no context there is no `Caused by:` section.
    EXPECT_EQ(format_error_chain(std::current_exception()), "Error: plain");
  }
}
