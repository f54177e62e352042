// One JSON request to a platform's API, as the API clients make them: the
// answer's status and body, or where the exchange failed (the HTTP client's
// texts carry no query and no sensitive header).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "http/client.h"
#include "types/json.h"

namespace kestrune::im_gateway {

struct HttpExchange {
  uint16_t status = 0;
  std::optional<std::string> body;        // the whole answer
  std::optional<std::string> send_error;  // no answer (connection, time-out, request refused)
  std::optional<std::string> read_error;  // the answer's body could not be read
};

// A request with `body` as compact JSON, content type application/json.
http::Request json_request(std::string method, std::string url, const types::Json& body,
                           std::chrono::milliseconds timeout);

async::Task<HttpExchange> exchange(const http::Client& client, http::Request request);

// The answer of a message request as JSON, for the APIs that report errors
// in the body whatever the status: transport "send msg: " / "decode msg: "
// failures, and "<error_text> <code_key>=N body=<compact answer>" when the
// answer is an object whose `code_key` is a non-zero signed 64-bit integer.
types::Json message_answer(const HttpExchange& answer, std::string_view code_key, std::string_view error_text);

}  // namespace kestrune::im_gateway
