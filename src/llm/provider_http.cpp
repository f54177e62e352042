/*
 * Wraps one provider HTTP exchange so that each failure leaves as an LlmError. bound_reply_silence
 * adds an idle limit, send_provider_request maps client errors, and open_provider_reply adds the
 * status check through status_error. status_error reads only a bounded slice of a failing body
 * through read_bounded_body. body_read_error applies the same stall-or-network split to reads done
 * later by a reply stream.
 */
#include "llm/provider_http.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "http/status.h"
#include "http/utf8.h"

namespace kestrune::llm {

namespace {

LlmError stalled(const http::HttpError& error) {
  return LlmError::provider(fmt::format("reply stalled: {}", error.detail()));
}

}  // namespace

// If either the client or the request already sets a time-out, that one wins; only when both are
// unset does the request get the 300 s bound, converted to milliseconds.
void bound_reply_silence(http::Request& request, const http::Client& client) {
  if (!client.options().idle_timeout && !request.idle_timeout) {
    request.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReplySilenceLimit);
  }
}

asio::awaitable<http::Response> send_provider_request(const http::Client& client, http::Request request) {
  bound_reply_silence(request, client);
  std::optional<LlmError> failure;
  try {
    co_return co_await client.send(std::move(request));
  } catch (const http::HttpError& e) {
    // A stall maps to a Provider error and any other client error to a Network error; the error is
    // thrown after the try block, outside the handler.
    failure = e.is_stalled() ? stalled(e) : LlmError::network(e.what());
  }
  throw std::move(*failure);
}

asio::awaitable<http::Response> open_provider_reply(const http::Client& client, http::Request request) {
  http::Response response = co_await send_provider_request(client, std::move(request));
  const uint16_t status = response.status();
  // A status such as 404 or 503 becomes an error; a 2xx response is returned with its body still
  // unread.
  if (status < 200 || status > 299) {
    // Named: g++ 12 destroys a co_await result used directly in `throw` twice.
    LlmError error = co_await status_error(std::move(response));
    throw error;
  }
  co_return response;
}

void check_model_id_for_path(std::string_view model) {
  if (model.find_first_of("/\\?#%") == std::string_view::npos) return;
  throw LlmError::invalid_request(fmt::format(
      "model id {} cannot go into a request path: it holds '/', '\\', '?', '#' or '%'", types::debug_quote(model)));
}

asio::awaitable<std::string> read_bounded_body(http::Response& response, std::size_t limit) {
  std::string body;
  bool truncated = false;
  while (auto chunk = co_await response.next_chunk()) {
    body += *chunk;
    // Reading stops at the first chunk that pushes the body past limit, so up to one chunk beyond
    // it is held; a body of exactly limit bytes is not truncated.
    if (body.size() > limit) {
      truncated = true;
      break;
    }
  }
  if (!truncated) co_return body;
  response.abort();
  // Back off to the start of a character split by the cut.
  std::size_t cut = limit;
  // Steps back over at most three continuation bytes (10xxxxxx). With limit 10 and a four-byte
  // character starting at 8, body[10] and body[9] continue it, so cut ends at 8.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
  body.resize(cut);
  body += kTruncatedMarker;
  co_return body;
}

asio::awaitable<LlmError> status_error(http::Response response) {
  const uint16_t status = response.status();
  std::string body;
  try {
    body = co_await read_bounded_body(response);
  } catch (const http::HttpError&) {
    body.clear();  // an unreadable error body leaves the text empty
  }
  co_return LlmError::provider(fmt::format("status {}: {}", http::status_text(status), http::lossy_utf8(body)));
}

LlmError body_read_error(const http::HttpError& error) {
  return error.is_stalled() ? stalled(error) : LlmError::network(error.what());
}

}  // namespace kestrune::llm
