/*
 * Formats the texts the coding tools return: merged and capped command output, status lines for
 * command and sandbox runs, and short previews. combine_command_output caps the output with
 * boundary_at_or_before, so a cut never splits a multi-byte character. render_command_result and
 * render_sandbox_result prefix a status built by exit_status. No function keeps state.
 */
#include "coding/tool_text.h"

#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::coding {

namespace {

// U+2026, three bytes in UTF-8.
constexpr std::string_view kEllipsis = "\u2026";

// The largest character boundary of `text` at or before `limit`.
std::size_t boundary_at_or_before(std::string_view text, std::size_t limit) {
  // Example: if the byte at limit and the one before it are continuation bytes of a three-byte
  // character that starts at limit-2, the loop stops at limit-2 and the whole character is
  // dropped. A limit at or past the end is returned unchanged.
  std::size_t i = limit;
  // A continuation byte (10xxxxxx) is never a boundary; the text is valid
  // UTF-8, so at most three steps back.
  while (i > 0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

// 0 gives "[exit 0]" and -1 gives "[exit -1]". With no code, the caller's wording is used.
std::string exit_status(std::optional<std::int32_t> exit_code, std::string_view no_code) {
  if (exit_code) return fmt::format("[exit {}]", *exit_code);
  return std::string(no_code);
}

}  // namespace

// lines is taken by value so the first line can be moved in rather than copied: ["a","b"] gives
// "a\nb".
std::string join_lines_or(std::vector<std::string> lines, std::string_view placeholder) {
  if (lines.empty()) return std::string(placeholder);
  std::string out = std::move(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += '\n';
    out += lines[i];
  }
  return out;
}

std::string combine_command_output(std::string_view out, std::string_view err) {
  std::string text = types::lossy_utf8(out);
  if (!err.empty()) {
    // ("a","b") gives "a\nb", ("a\n","b") gives "a\nb", and ("","b") gives "b" with no leading
    // newline.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += types::lossy_utf8(err);
  }
  if (text.size() > kCommandOutputCap) {
    // The cap applies to the combined converted text, so stderr can be cut off entirely when
    // stdout alone exceeds 65536 bytes. The suffix below adds 15 bytes past the cut.
    text.resize(boundary_at_or_before(text, kCommandOutputCap));
    text += "\n";
    text += kEllipsis;
    text += "[truncated]";
  }
  return text;
}

std::string render_command_result(std::string_view output, std::optional<std::int32_t> exit_code, bool timed_out,
                                  std::chrono::milliseconds deadline) {
  std::string status;
  if (timed_out) {
    // A deadline of 120000 ms gives "120s" and one of 1500 ms gives "1500ms". timed_out takes
    // precedence over any exit code.
    std::string limit = deadline.count() % 1000 == 0 ? fmt::format("{}s", deadline.count() / 1000)
                                                     : fmt::format("{}ms", deadline.count());
    status = fmt::format("[timed out after {}; partial output below]", limit);
  } else {
    status = exit_status(exit_code, "[terminated by signal]");
  }
  if (output.empty()) return status + " (no output)";
  return status + "\n" + std::string(output);
}

std::string render_sandbox_result(std::string_view out, std::string_view err, std::optional<std::int32_t> exit_code,
                                  bool truncated, bool timed_out) {
  std::string text = timed_out ? std::string("[timed out; partial output below]") : exit_status(exit_code, "[terminated]");
  if (truncated) text += " [output truncated]";
  if (!out.empty()) {
    text += '\n';
    text += out;
  }
  if (!err.empty()) {
    text += "\nstderr:\n";
    text += err;
  }
  return text;
}

std::string exit_label(std::optional<std::int32_t> exit_code) {
  return exit_code ? std::to_string(*exit_code) : std::string("signal");
}

// The loop stops once kPreviewChars characters are counted. When it has consumed the whole text,
// the text is returned unchanged, so a text of exactly 200 characters gets no ellipsis.
std::string preview_text(std::string_view text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size() && chars < kPreviewChars) {
    std::size_t len = types::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
    ++chars;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + std::string(kEllipsis);
}

// substr clamps the count to the size, so a shorter hash comes back whole and an empty one gives
// "".
std::string short_commit_id(std::string_view hash) { return std::string(hash.substr(0, 8)); }

}  // namespace kestrune::coding
