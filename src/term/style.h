// Terminal styling shared by every command that prints: the process's one
// colour decision, SGR painting, diff colouring, the chat banner, pretty
// JSON and truncation. Pure text builders: nothing here writes to a stream.
//
// Results (tables, detail blocks, JSON) go to standard output and are never
// painted; prompts, diagnostics and event lines go to standard error and are
// painted only through `paint`.
//
// Thread safety: the colour decision is made once under a once-guard; every
// function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "types/env.h"
#include "types/json.h"

namespace kestrune::term {

// SGR codes in use.
namespace sgr {
inline constexpr std::string_view kPrompt = "1;36";
inline constexpr std::string_view kDim = "2";
inline constexpr std::string_view kRed = "31";
inline constexpr std::string_view kGreen = "32";
inline constexpr std::string_view kYellow = "33";
inline constexpr std::string_view kMagenta = "35";
inline constexpr std::string_view kCyan = "36";
inline constexpr std::string_view kRedBackground = "41";
inline constexpr std::string_view kGreenBackground = "42";
}  // namespace sgr

// Colour is off when `NO_COLOR` is present with any value (empty included);
// otherwise on exactly when standard error is a terminal. Standard output
// plays no part.
bool detect_color_support(const types::EnvLookup& env, bool stderr_is_terminal);

// The process's decision: detect_color_support over the real environment and
// descriptor 2, computed on first use and fixed afterwards.
bool color_enabled();

// ESC "[" code "m" text ESC "[0m" when colour is on and `text` is not
// empty; otherwise `text` unchanged.
std::string paint(std::string_view code, std::string_view text);
// The same with an explicit decision (tests, callers that decided already).
std::string paint_if(bool color, std::string_view code, std::string_view text);

// A unified diff with hunk headers in cyan and changed lines on red or
// green; file headers ("+++", "---" and more) stay plain. Lines are split at
// LF (a CR before it dropped) and joined with LF, without a final one.
std::string colorize_diff(std::string_view diff);
std::string colorize_diff_if(bool color, std::string_view diff);

// The chat REPL's start banner: an empty line and four lines, painted
// magenta as a whole when colour is on.
std::string render_banner();
std::string render_banner_if(bool color);

// Two-blank indented JSON, members in the value's order; the compact form
// should pretty writing fail.
std::string to_pretty_json(const types::Json& value);

// `text` when it has at most `max_chars` Unicode scalar values; else its
// first max_chars - 1 of them and "…" (exactly max_chars in all).
std::string truncate_with_ellipsis(std::string_view text, size_t max_chars);

// The first `n` Unicode scalar values of `text` (all of it when shorter).
std::string first_chars(std::string_view text, size_t n);

// Number of Unicode scalar values in `text`; a byte that starts no
// well-formed sequence counts as one.
size_t char_count(std::string_view text);

}  // namespace kestrune::term
