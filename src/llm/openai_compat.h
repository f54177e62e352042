// OpenAiCompatBackend: the backend for any server that offers the OpenAI
// chat-completions interface with a server-sent-event reply.
//
// One stream_chat call sends one POST to "<base_url>/chat/completions" (every
// trailing "/" of the base removed) with the body of openai_request_body and,
// when a key is set, "authorization: Bearer <key>" (a secret: never shown,
// and the request follows no redirect). It completes once the response head
// is in; the reply is then decoded event by event as the bytes arrive.
//
// Failures: a request that cannot be sent → LlmError Network with the HTTP
// client's text; a status outside 200-299 → LlmError Provider "status <code
// and phrase>: <body>" (at most 64 KiB of it, see provider_http.h); a
// provider silent for 300 s → Provider "reply stalled: ...". Within the
// stream see OpenAiStreamDecoder. The
// stream ends as soon as its final chunk has been read, whether or not the
// server has closed the connection; dropping the stream, or cancelling a read,
// aborts the transfer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/backend.h"
#include "llm/openai_wire.h"

namespace kestrune::llm {

class OpenAiCompatBackend final : public LlmBackend {
 public:
  // Checks neither value. Without `client` the backend makes its own with
  // the client's default settings.
  OpenAiCompatBackend(std::string base_url, std::optional<std::string> api_key,
                      std::shared_ptr<http::Client> client = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override { return "openai_compat"; }

 private:
  std::string base_url_;
  std::optional<std::string> api_key_;
  std::shared_ptr<http::Client> client_;
};

// `base` without its trailing "/" characters, followed by `path`.
std::string join_base_url(std::string_view base, std::string_view path);

// The common exchange of the family: sends `request` (a complete POST),
// turns a failing status into "status ...: <body>" and a successful one into
// a stream decoded with `dialect`.
asio::awaitable<ChatStreamPtr> open_openai_stream(std::shared_ptr<http::Client> client, http::Request request,
                                                  OpenAiDialect dialect);

}  // namespace kestrune::llm
