// Reads a whole ChatStream, keeping error items in place.
#pragma once

#include <vector>

#include "llm/stream.h"

namespace kestrune::llm::testing {

inline asio::awaitable<std::vector<ChatItem>> drain(ChatStream& stream) {
  std::vector<ChatItem> items;
  for (;;) {
    std::optional<LlmError> error;
    try {
      auto chunk = co_await stream.next();
      if (!chunk) break;
      items.emplace_back(std::move(*chunk));
    } catch (const LlmError& e) {
      error = e;
    }
    if (error) items.emplace_back(std::move(*error));
  }
  co_return items;
}

}  // namespace kestrune::llm::testing
