// A cheap token estimate of a conversation, used to decide when a history
// has grown too large for the model.
#pragma once

#include <cstdint>
#include <span>

#include "types/message.h"

namespace kestrune::llm {

// Sums over the messages, saturating at the largest uint64 value:
//   4 per message
//   + ceil(chars(content) / 4)
//   + per tool call: ceil(chars(name) / 4) + ceil(chars(arguments) / 4)   (ids are not counted)
//   + ceil(chars(tool_call_id) / 4) when present.
// chars() counts Unicode code points of the UTF-8 text. Allocates nothing.
uint64_t estimate_tokens(std::span<const types::Message> messages) noexcept;

}  // namespace kestrune::llm
