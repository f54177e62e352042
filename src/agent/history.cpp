/*
 * Bounds a conversation either by keeping a recent window of non-system messages or by having a
 * model summarise the older part. Both paths first split the messages by role, then put the system
 * messages back in front in their order. Compaction renders the older messages as a plain
 * transcript and streams one summary reply under the cancellation token. An error or blank reply
 * falls back to a window of keep_last + 1, and a fired token returns everything unchanged.
 */
#include "agent/history.h"

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/model_wait.h"
#include "log/log.h"

namespace kestrune::agent {

const std::string_view kSummariserPrompt =
    "You summarise an agent's earlier conversation so it can be dropped from the live context window. Produce a "
    "dense plain-text summary in 500 tokens or fewer. Keep concrete facts (names, IDs, file paths, error codes, "
    "decisions). Drop pleasantries and commentary. Do NOT invent facts not present in the input.";

namespace {

constexpr std::string_view kLogTarget = "kestrune_agent::history";

using types::Message;
using types::Role;

struct Split {
  std::vector<Message> system;
  std::vector<Message> rest;
};

// Moves each message into one of the two lists by role, and each list keeps the messages in the
// order they came in.
Split split_system(std::vector<Message> messages) {
  Split out;
  for (auto& m : messages) {
    if (m.role == Role::System) {
      out.system.push_back(std::move(m));
    } else {
      out.rest.push_back(std::move(m));
    }
  }
  return out;
}

// Appends tail[from..] to head by moving, which leaves those tail entries moved-from. `from` must
// not exceed tail.size(), or the reserve size wraps.
std::vector<Message> join(std::vector<Message> head, std::vector<Message>& tail, std::size_t from = 0) {
  head.reserve(head.size() + tail.size() - from);
  for (std::size_t i = from; i < tail.size(); ++i) head.push_back(std::move(tail[i]));
  return head;
}

std::string_view transcript_role(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool_result";
  }
  // Reached only for a value outside the four roles.
  return "";
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text is nothing but Unicode white space (or empty). Bytes
// that do not decode count as content.
bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Takes the sequence length from the UTF-8 lead byte, and a continuation or invalid lead byte
    // gives 0. For example, C2 A0 gives length 2 and code point (0x02 << 6) | 0x20 = 0xA0, which
    // is white space.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte, or a sequence cut off by the end of the text, counts as content.
    if (len == 0 || i + len > text.size()) return false;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

// Each message becomes a header line such as "== user ==", then its text if any, one line per tool
// call, and a blank line. A message with no content and no calls still yields its header.
std::string render_transcript(const std::vector<Message>& older) {
  std::string out;
  for (const auto& m : older) {
    out += "== ";
    out += transcript_role(m.role);
    out += " ==\n";
    if (!m.content.empty()) {
      out += m.content;
      out += '\n';
    }
    for (const auto& call : m.tool_calls) out += fmt::format("[tool_call name={} args={}]\n", call.name, call.arguments);
    out += '\n';
  }
  return out;
}

// The summary text, or the display text of the model's error. nullopt when
// the token fired first.
struct SummaryReply {
  std::string text;
  std::optional<std::string> error;
};

// An LlmError while opening or reading becomes the reply's error, even when some text had already
// been read.
asio::awaitable<std::optional<SummaryReply>> request_summary(std::shared_ptr<llm::LlmBackend> backend,
                                                             llm::ChatRequest request,
                                                             async::CancellationToken cancel) {
  SummaryReply reply;
  auto open = detail::open_reply(std::move(backend), std::move(request));
  auto opened = co_await detail::wait_or_abandon(cancel, std::move(open));
  if (!opened) co_return std::nullopt;
  detail::SharedChatStream stream;
  try {
    stream = opened->take();
  } catch (const llm::LlmError& e) {
    reply.error = e.display();
    co_return reply;
  }
  for (;;) {
    auto read = detail::read_reply(stream);
    auto next = co_await detail::wait_or_abandon(cancel, std::move(read));
    if (!next) co_return std::nullopt;
    std::optional<llm::ChatChunk> chunk;
    try {
      chunk = next->take();
    } catch (const llm::LlmError& e) {
      reply.error = e.display();
      co_return reply;
    }
    // A nullopt chunk marks the end of the stream.
    if (!chunk) break;
    reply.text += chunk->delta;
    // A backend that ignores the token limit must not fill memory.
    if (reply.text.size() >= kSummaryTextLimitBytes) break;
  }
  co_return reply;
}

}  // namespace

std::vector<Message> trim_history_window(std::vector<Message> messages, std::size_t window) {
  // A window of 0 also leaves system messages where they are, without moving them to the front.
  if (window == 0) return messages;
  Split parts = split_system(std::move(messages));
  std::size_t from = 0;
  // For example, 2 system and 6 other messages with window 4 give from = 2. If rest[2] is a tool
  // result, from moves to 3, so 3 messages are kept after the 2 system ones.
  if (parts.rest.size() > window) {
    from = parts.rest.size() - window;
    while (from < parts.rest.size() && parts.rest[from].role == Role::Tool) ++from;
  }
  return join(std::move(parts.system), parts.rest, from);
}

bool compaction_due(uint64_t estimated_tokens, const CompactionConfig& config) noexcept {
  uint64_t budget = 0;
  // For example, context_window 128000 at 80 percent gives 10240000 / 100 = 102400, so 102401
  // estimated tokens is due. On overflow the budget saturates, so compaction becomes practically
  // never due.
  if (__builtin_mul_overflow(config.context_window, static_cast<uint64_t>(config.threshold_percent), &budget)) {
    budget = std::numeric_limits<uint64_t>::max();
  }
  return estimated_tokens > budget / 100;
}

asio::awaitable<CompactionResult> compact_history(std::vector<Message> messages,
                                                  std::shared_ptr<llm::LlmBackend> backend, CompactionConfig config,
                                                  async::CancellationToken cancel) {
  Split parts = split_system(std::move(messages));
  CompactionResult result;
  // Nothing lies before the last keep_last messages, so they are returned rejoined with outcome
  // Unchanged.
  if (config.keep_last >= parts.rest.size()) {
    result.messages = join(std::move(parts.system), parts.rest);
    co_return result;
  }
  std::size_t split = parts.rest.size() - static_cast<std::size_t>(config.keep_last);
  // With keep_last 0, split equals rest.size() and rest[split] would be past the end, so the walk
  // is skipped. For example, 10 messages with keep_last 3 give split 7; if messages 7 and 6 are
  // tool results, split ends at 5, provided message 5 is not one.
  if (config.keep_last > 0) {
    // Keep tool results together with the assistant message that asked for them.
    while (split > 0 && parts.rest[split].role == Role::Tool) --split;
  }
  // The walk reached the front, so there is no older part to summarise.
  if (split == 0) {
    result.messages = join(std::move(parts.system), parts.rest);
    co_return result;
  }
  // This is a copy rather than a move, because parts.rest must stay whole for the cancelled and
  // slide paths.
  std::vector<Message> older(parts.rest.begin(), parts.rest.begin() + static_cast<std::ptrdiff_t>(split));

  llm::ChatRequest request;
  request.model = config.summary_model;
  request.messages.push_back(Message::system(std::string(kSummariserPrompt)));
  request.messages.push_back(Message::user("Summarise:\n\n" + render_transcript(older)));
  request.tool_choice.kind = llm::ToolChoice::Kind::None;
  request.temperature = 0.0f;
  request.max_tokens = kSummaryMaxTokens;

  std::optional<SummaryReply> reply = co_await request_summary(std::move(backend), std::move(request), cancel);
  // nullopt means the token fired, and the outcome stays Unchanged.
  if (!reply) {
    result.messages = join(std::move(parts.system), parts.rest);
    co_return result;
  }

  bool slide = false;
  if (reply->error) {
    log::warn(kLogTarget, "compaction summariser failed; falling back to slide", {{"error", *reply->error}});
    slide = true;
  } else if (is_blank(reply->text)) {
    log::warn(kLogTarget, "compaction summary empty; falling back to slide");
    slide = true;
  }
  if (slide) {
    // The window saturates at the size_t maximum instead of wrapping. trim_history_window then
    // also drops any tool results left at the window's front.
    std::size_t window = config.keep_last >= std::numeric_limits<std::size_t>::max()
                             ? std::numeric_limits<std::size_t>::max()
                             : static_cast<std::size_t>(config.keep_last) + 1;
    result.messages = trim_history_window(join(std::move(parts.system), parts.rest), window);
    result.outcome = CompactionOutcome::Slid;
    co_return result;
  }

  std::vector<Message> out = std::move(parts.system);
  // The summary becomes one more system message after the original ones, followed by the messages
  // from split on. For example, 7 older messages give "[Compacted summary of 7 earlier messages]"
  // as its first line.
  out.push_back(Message::system(fmt::format("[Compacted summary of {} earlier messages]\n\n{}", older.size(), reply->text)));
  result.messages = join(std::move(out), parts.rest, split);
  result.outcome = CompactionOutcome::Summarised;
  co_return result;
}

}  // namespace kestrune::agent
