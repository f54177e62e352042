/*
 * Routes a chat call across the configured backends. route_candidates builds the ordered,
 * duplicate-free list of provider ids, and route_chat walks it, skipping ids the breaker blocks or
 * that have no backend, and returns the first stream that opens. Each open failure is recorded
 * with the breaker and kept as the last error. Each success is recorded too and, when a usage
 * recorder is set, the stream is wrapped so its usage is saved with the context's ids.
 */
#include "llm/router.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "types/utf8.h"

namespace kestrune::llm {

namespace {

constexpr std::string_view kTarget = "kestrune_llm::router";

}  // namespace

bool is_blank(std::string_view text) { return types::trim_unicode_white_space(text).empty(); }

std::vector<std::string> LlmRouter::route_candidates(const std::optional<std::string>& pinned,
                                                     std::string_view model) const {
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  // The pinned id goes in unchecked because the list is still empty; later ids pass through add,
  // so pinned "a", route "b" and fallback [b, c, a] give [a, b, c].
  if (pinned) out.push_back(*pinned);
  if (auto it = config_.routes.find(std::string(model)); it != config_.routes.end()) add(it->second);
  for (const auto& id : config_.fallback_order) add(id);
  return out;
}

asio::awaitable<ChatStreamPtr> LlmRouter::stream_chat(ChatRequest request) {
  RouteContext context{std::nullopt, request.session_id, request.user_id, request.request_id};
  co_return co_await route_chat(std::move(request), std::move(context));
}

asio::awaitable<ChatStreamPtr> LlmRouter::route_chat(ChatRequest request, RouteContext context) {
  // A blank model such as "  " is replaced by the default before routing, so the route lookup uses
  // the default model's name.
  if (is_blank(request.model)) {
    if (!config_.default_model) {
      throw LlmError::no_provider(
          "no model specified and no default model is configured; pass an explicit model (e.g. --model MiniMax-M2)");
    }
    request.model = *config_.default_model;
  }
  auto candidates = route_candidates(context.pinned_provider, request.model);
  if (candidates.empty()) throw LlmError::no_provider("no backend matched explicit/default/fallback rules");

  std::optional<LlmError> last_error;
  for (const auto& id : candidates) {
    if (config_.breaker && !config_.breaker->breaker_allows(id)) {
      log::warn(kTarget, "circuit breaker open; skipping", {{"provider", id}});
      continue;
    }
    auto it = config_.backends.find(id);
    if (it == config_.backends.end() || !it->second) {
      log::warn(kTarget, "candidate in config but no backend instance registered", {{"provider", id}});
      continue;
    }
    // The facade has no spans: this event marks the call of one provider.
    log::debug(kTarget, "llm.call", {{"provider", id}, {"model", request.model}});
    ChatStreamPtr stream;
    std::optional<LlmError> failure;
    try {
      // Each attempt gets its own copy, so a failed backend cannot consume the request the next
      // candidate needs.
      ChatRequest copy = request;
      stream = co_await it->second->stream_chat(std::move(copy));
    } catch (const LlmError& e) {
      // Only an LlmError moves on to the next candidate; any other exception leaves route_chat.
      failure = e;
    }
    if (failure) {
      if (config_.breaker) config_.breaker->record_backend_failure(id);
      log::warn(kTarget, "backend failed; trying next", {{"provider", id}, {"error", failure->display()}});
      last_error = std::move(failure);
      continue;
    }
    // The breaker counts a success as soon as a stream opens; errors later in that stream are not
    // seen here.
    if (config_.breaker) config_.breaker->record_backend_success(id);
    if (config_.usage) {
      TokenUsage row = usage_row_for(id, request);
      row.user_id = context.user_id;
      row.session_id = context.session_id;
      row.request_id = context.request_id;
      stream = record_stream_usage(std::move(stream), config_.usage, std::move(row));
    }
    co_return stream;
  }
  // No recorded error means no candidate was ever called: each one was skipped by the breaker or
  // had no backend.
  if (!last_error) throw LlmError::no_provider("no candidate backend was registered");
  throw LlmError::no_provider(fmt::format("all candidates failed; last error: {}", last_error->display()));
}

}  // namespace kestrune::llm
