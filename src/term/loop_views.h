// The client's view of one recurring loop and its two texts: the list of
// `kestrune loop list` and the detail block of show, create, cancel and
// resume.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrune::term {

// What the server's loop routes answer, as the client reads it.
struct LoopResponse {
  std::string id;
  std::string session_id;
  std::string prompt;
  std::string pacing_kind = "fixed";
  uint32_t interval_secs = 0;
  int64_t max_total_tokens = 0;
  uint32_t max_ticks = 0;
  uint32_t ttl_secs = 0;
  std::string status;
  std::string next_tick_at;  // as the server wrote it
  uint32_t ticks_run = 0;
  uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  bool operator==(const LoopResponse&) const = default;
};

// The pacing kind of a loop whose answer names none.
std::string_view default_pacing_kind();

// A header and one line per loop (ID cut to 12 characters, NEXT TICK to 17
// with "…"), or the create hint and LF when there is none.
std::string render_loop_table(std::span<const LoopResponse> loops);

// One "label: value" line per field, labels filled to 15 characters; the
// token budget and failures lines only when not 0, the last error only
// when present.
std::string render_loop_detail(const LoopResponse& loop);

}  // namespace kestrune::term
