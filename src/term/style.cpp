/*
 * Implements the colour decision and the text builders declared in style.h. color_enabled computes
 * detect_color_support once and keeps it in a function-local static. paint, colorize_diff and
 * render_banner feed that decision into their _if forms, which do the work. char_count,
 * first_chars and truncate_with_ellipsis all step with types::utf8_sequence_length, treating a
 * length of 0 as one byte, so their counts agree.
 */
#include "term/style.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "types/utf8.h"

namespace kestrune::term {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The art column is 16 characters wide; the text starts in column 17.
constexpr std::string_view kBanner =
    "\n"
    "    \\\\   //\n"
    "   ( o   o )    kestrune \u00b7 \u7ea2\u96bc\n"
    "    \\  -  /     Your agents, on your own machine, under your own rules.\n"
    "     \\___/      \u4f60\u7684\u667a\u80fd\u4f53\uff0c\u7531\u4f60\u638c\u63a7\u3002\n";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Empty input gives no lines, and a trailing LF adds no empty final line, so "a\r\nb\n" gives
  // "a" and "b".
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    // Only a CR directly before an LF is dropped; a CR at the very end, with no LF after it,
    // stays.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

bool detect_color_support(const types::EnvLookup& env, bool stderr_is_terminal) {
  // The variable's presence alone turns colour off; its value is never examined.
  if (env("NO_COLOR").has_value()) return false;
  return stderr_is_terminal;
}

bool color_enabled() {
  // A function-local static is initialised once, even with concurrent first callers, and every
  // later call returns that first decision.
  static const bool enabled = detect_color_support(types::process_env(), isatty(STDERR_FILENO) == 1);
  return enabled;
}

std::string paint_if(bool color, std::string_view code, std::string_view text) {
  // Empty text gets no escape codes, so painting nothing yields nothing.
  if (!color || text.empty()) return std::string(text);
  std::string out;
  // The 7 extra bytes are ESC, "[" and "m" (3) plus the reset ESC "[0m" (4).
  out.reserve(text.size() + code.size() + 7);
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string paint(std::string_view code, std::string_view text) { return paint_if(color_enabled(), code, text); }

std::string colorize_diff_if(bool color, std::string_view diff) {
  std::string out;
  out.reserve(diff.size());
  bool first = true;
  for (std::string_view line : split_lines(diff)) {
    // An LF goes before every line except the first, so the result has no final LF even when the
    // input had one.
    if (!first) out += '\n';
    first = false;
    if (!color) {
      out += line;
    } else if (line.size() >= 2 && line.starts_with("@@")) {
      out += paint_if(true, sgr::kCyan, line);
    } else if (line.size() >= 3 && (line.starts_with("+++") || line.starts_with("---"))) {
      out += line;
    } else if (line.starts_with('-')) {
      out += paint_if(true, sgr::kRedBackground, line);
    } else if (line.starts_with('+')) {
      out += paint_if(true, sgr::kGreenBackground, line);
    } else {
      out += line;
    }
  }
  return out;
}

std::string colorize_diff(std::string_view diff) { return colorize_diff_if(color_enabled(), diff); }

std::string render_banner_if(bool color) { return paint_if(color, sgr::kMagenta, kBanner); }

std::string render_banner() { return render_banner_if(color_enabled()); }

std::string to_pretty_json(const types::Json& value) {
  try {
    return types::to_json_pretty(value);
  } catch (const std::exception&) {
    return types::to_json_text(value);
  }
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) {
    size_t len = types::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string truncate_with_ellipsis(std::string_view text, size_t max_chars) {
  if (char_count(text) <= max_chars) return std::string(text);
  // Reached only for text that is too long; a zero limit leaves no room even for the ellipsis.
  if (max_chars == 0) return {};
  // For example, "abcdef" with a limit of 4 gives "abc" plus the ellipsis, 4 characters in all.
  std::string out = first_chars(text, max_chars - 1);
  out += kEllipsis;
  return out;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) {
    size_t len = types::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  // min keeps the cut inside text should the last step run past its end.
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace kestrune::term
