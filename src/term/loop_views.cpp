/*
 * Turns LoopResponse values into client text. render_loop_table lays out a fixed-width list
 * through table_line, cutting the ID with first_chars and the next-tick time with
 * truncate_with_ellipsis. render_loop_detail writes one padded label line per field, leaving out a
 * zero budget, a zero failure count and an absent error.
 */
#include "term/loop_views.h"

#include <array>

#include <fmt/format.h>

#include "term/style.h"
#include "term/table.h"

namespace kestrune::term {

std::string_view default_pacing_kind() { return "fixed"; }

std::string render_loop_table(std::span<const LoopResponse> loops) {
  if (loops.empty()) return "no loops \u2014 create one with `kestrune loop create --session <id> --prompt <text>`\n";
  // The last width is 0 because table_line never pads the final cell, so SESSION runs to the end
  // of the line.
  constexpr std::array<size_t, 6> kWidths{14, 12, 10, 8, 17, 0};
  std::array<std::string, 6> header{"ID", "STATUS", "TICKS", "EVERY", "NEXT TICK", "SESSION"};
  std::string out = table_line(kWidths, header);
  for (const LoopResponse& loop : loops) {
    // The ID is cut to 12 characters in a 14-wide column, so at least two pad blanks and the
    // separator follow it.
    std::array<std::string, 6> cells{first_chars(loop.id, 12),
                                     loop.status,
                                     fmt::format("{}/{}", loop.ticks_run, loop.max_ticks),
                                     fmt::format("{}s", loop.interval_secs),
                                     truncate_with_ellipsis(loop.next_tick_at, 17),
                                     loop.session_id};
    out += table_line(kWidths, cells);
  }
  return out;
}

std::string render_loop_detail(const LoopResponse& loop) {
  std::string out;
  auto line = [&](std::string_view label, std::string_view value) {
    // Labels are ASCII, so left-aligning them to 15 starts every value in column 16; the longest
    // label, "token budget:", has 13 characters.
    out += fmt::format("{:<15}{}\n", label, value);
  };
  line("id:", loop.id);
  line("session:", loop.session_id);
  line("status:", loop.status);
  line("prompt:", loop.prompt);
  line("pacing:", loop.pacing_kind);
  line("interval:", fmt::format("{}s", loop.interval_secs));
  line("ticks:", fmt::format("{}/{}", loop.ticks_run, loop.max_ticks));
  line("ttl:", fmt::format("{}s", loop.ttl_secs));
  // A zero budget prints no line at all, rather than a 0.
  if (loop.max_total_tokens != 0) line("token budget:", std::to_string(loop.max_total_tokens));
  line("next tick:", loop.next_tick_at);
  if (loop.consecutive_failures != 0) line("failures:", fmt::format("{} consecutive", loop.consecutive_failures));
  if (loop.last_error) line("last error:", *loop.last_error);
  return out;
}

}  // namespace kestrune::term
