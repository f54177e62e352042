#include "llm/router.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace kestrune::llm {

namespace {

constexpr std::string_view kTarget = "kestrune_llm::router";

// Decodes one UTF-8 sequence at s[i]; 0xFFFFFFFF when it is not valid.
uint32_t code_point_at(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(code_point_at(text, i))) return false;
  }
  return true;
}

std::vector<std::string> LlmRouter::route_candidates(const std::optional<std::string>& pinned,
                                                     std::string_view model) const {
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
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
      ChatRequest copy = request;
      stream = co_await it->second->stream_chat(std::move(copy));
    } catch (const LlmError& e) {
      failure = e;
    }
    if (failure) {
      if (config_.breaker) config_.breaker->record_backend_failure(id);
      log::warn(kTarget, "backend failed; trying next", {{"provider", id}, {"error", failure->display()}});
      last_error = std::move(failure);
      continue;
    }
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
  if (!last_error) throw LlmError::no_provider("no candidate backend was registered");
  throw LlmError::no_provider(fmt::format("all candidates failed; last error: {}", last_error->display()));
}

}  // namespace kestrune::llm
