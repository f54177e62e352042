/*
 * Builds JSON requests for platform APIs and runs them into an HttpExchange that records where
 * each one failed instead of throwing. It then turns such an exchange into a JSON answer or a
 * Transport ImError.
 */
#include "im_gateway/http_exchange.h"

#include <utility>

#include "im_gateway/im_error.h"
#include "im_gateway/json_fields.h"

namespace kestrune::im_gateway {

http::Request json_request(std::string method, std::string url, const types::Json& body,
                           std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"content-type", "application/json", false});
  request.body = types::to_json_text(body);
  request.timeout = timeout;
  return request;
}

async::Task<HttpExchange> exchange(const http::Client& client, http::Request request) {
  HttpExchange out;
  std::optional<http::Response> response;
  try {
    response.emplace(co_await client.send(std::move(request)));
  } catch (const http::HttpError& e) {
    out.send_error = e.what();
  }
  // With no response, status stays 0 and body stays empty; only send_error is set.
  if (!response) co_return out;
  // The status is recorded before the body is read, so it is kept even when reading fails.
  out.status = response->status();
  try {
    out.body = co_await response->read_to_string();
  } catch (const http::HttpError& e) {
    out.read_error = e.what();
  }
  co_return out;
}

types::Json message_answer(const HttpExchange& answer, std::string_view code_key, std::string_view error_text) {
  // The errors are checked in the order exchange sets them. When neither is set, exchange has
  // filled body, so dereferencing it below is valid.
  if (answer.send_error) throw ImError::transport("send msg: " + *answer.send_error);
  if (answer.read_error) throw ImError::transport("decode msg: " + *answer.read_error);
  types::Json doc;
  try {
    doc = types::parse_json(*answer.body);
  } catch (const types::JsonError& e) {
    throw ImError::transport(std::string("decode msg: ") + e.what());
  }
  if (doc.is_object()) {
    if (auto it = doc.find(code_key); it != doc.end()) {
      // Only an integer code that fits in int64 and is non-zero fails. Code 5 with error_text
      // "send failed" and code_key "code" gives "send failed code=5 body=...". A missing, zero,
      // string or fractional code returns the document unchanged.
      if (auto code = as_i64(*it); code && *code != 0) {
        throw ImError::transport(std::string(error_text) + " " + std::string(code_key) + "=" + std::to_string(*code) +
                                 " body=" + types::to_json_text(doc));
      }
    }
  }
  return doc;
}

}  // namespace kestrune::im_gateway
