#include "im_gateway/http_exchange.h"

#include <utility>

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
  if (!response) co_return out;
  out.status = response->status();
  try {
    out.body = co_await response->read_to_string();
  } catch (const http::HttpError& e) {
    out.read_error = e.what();
  }
  co_return out;
}

}  // namespace kestrune::im_gateway
