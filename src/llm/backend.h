// LlmBackend: the one interface through which the system talks to a model.
//
// Implementations: the provider adapters (one provider each), the router
// (over several adapters) and the scripted mock. One backend object serves
// many concurrent turns: implementations are safe to share between threads
// and immutable after construction, apart from state they guard themselves.
// Held as std::shared_ptr<LlmBackend>.
#pragma once

#include <string_view>

#include "async/awaitable.h"
#include "llm/chat.h"
#include "llm/error.h"
#include "llm/stream.h"

namespace kestrune::llm {

class LlmBackend {
 public:
  virtual ~LlmBackend() = default;

  // Sends one chat call. Completes once the provider has accepted the call
  // and the reply is ready to be streamed; a failure of the call itself is
  // thrown as LlmError, failures later in the reply arrive as error items of
  // the stream. May be entered concurrently; the stream belongs to the caller.
  virtual asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) = 0;

  // A constant naming the kind of backend ("mock", "router", "ollama",
  // "openai_compat", ...), independent of the instance.
  virtual std::string_view backend_name() const = 0;
};

}  // namespace kestrune::llm
