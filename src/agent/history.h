// Bounding the conversation a run sends to the model.
//
// Before every model call the ReAct loop keeps a window of the most recent
// non-system messages (trim_history_window) or, when the configuration has a
// CompactionConfig and the estimated size passes its threshold, replaces the
// older part by one summary message written by the model (compact_history),
// falling back to a plain window when no summary can be had. Either result
// replaces the run's working transcript.
//
// Both keep every system message and move them, in their order, in front of
// the rest; neither leaves tool results at the front of the kept part without
// the assistant message that asked for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "async/awaitable.h"
#include "async/cancellation.h"
#include "llm/backend.h"
#include "types/message.h"

namespace kestrune::agent {

enum class CompactionOutcome {
  Summarised,  // the older part became one summary message
  Slid,        // the summary failed; a window of keep_last + 1 applied
  Unchanged,   // nothing to compact
};

struct CompactionResult {
  std::vector<types::Message> messages;
  CompactionOutcome outcome = CompactionOutcome::Unchanged;
};

// Limits of the one summary request of a compaction.
inline constexpr uint32_t kSummaryMaxTokens = 800;
inline constexpr std::size_t kSummaryTextLimitBytes = 256000;

// The system prompt of the summary request.
extern const std::string_view kSummariserPrompt;

// System messages first (in their order), then at most `window` of the other
// messages, the most recent ones, minus any tool results left at their front.
// A window of 0 returns the list as it is.
std::vector<types::Message> trim_history_window(std::vector<types::Message> messages, std::size_t window);

// Summarises all but the last `keep_last` non-system messages (extended back
// over tool results to the message that asked for them) with one request to
// `backend` for `config.summary_model`. Never fails: a failed or blank summary
// is logged and the window of keep_last + 1 applies instead (Slid). When
// `cancel` fires during the summary request the wait ends at once and the
// messages come back, system messages first, as Unchanged; the caller then
// sees the fired token.
asio::awaitable<CompactionResult> compact_history(std::vector<types::Message> messages,
                                                  std::shared_ptr<llm::LlmBackend> backend, CompactionConfig config,
                                                  async::CancellationToken cancel);

// Whether `estimated_tokens` passes the compaction threshold of `config`:
// strictly more than context_window * threshold_percent / 100 (the product
// saturating).
bool compaction_due(uint64_t estimated_tokens, const CompactionConfig& config) noexcept;

}  // namespace kestrune::agent
