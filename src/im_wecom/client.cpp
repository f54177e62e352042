/*
 * The HTTP implementation of WeComApi. It builds the gettoken and message/send requests against
 * base_url_ and sends them through one shared http::Client. Every send, read, JSON or API-level
 * failure becomes ImError::transport. send_wecom_message takes its token as an argument, so the
 * caller passes in one fetched here.
 */
#include "im_wecom/client.h"

#include <exception>
#include <optional>
#include <utility>

#include "im_gateway/http_exchange.h"
#include "im_gateway/im_error.h"
#include "im_gateway/json_fields.h"

namespace kestrune::im_wecom {

using im_gateway::ImError;

HttpWeComClient::HttpWeComClient(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      timeout_(timeout),
      client_(std::make_shared<http::Client>(http::ClientOptions{.timeout = timeout})) {}

std::shared_ptr<HttpWeComClient> create_http_wecom_client(std::string base_url) {
  try {
    // Any std::exception from building the client, including one from the http::Client
    // constructor, is rethrown as a transport ImError.
    return std::make_shared<HttpWeComClient>(std::move(base_url));
  } catch (const std::exception& e) {
    throw ImError::transport(std::string("build http client: ") + e.what());
  }
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    // Examples: "a b" becomes "a%20b", "/" becomes "%2F" and a byte 0xE4 becomes "%E4"; the hex
    // digits are upper case.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

async::Task<im_gateway::FetchedToken> HttpWeComClient::fetch_wecom_access_token(std::string corp_id,
                                                                                std::string secret) {
  http::Request request;
  request.method = "GET";
  request.url = base_url_ + "/cgi-bin/gettoken?corpid=" + percent_encode(corp_id) +
                "&corpsecret=" + percent_encode(secret);
  request.timeout = timeout_;
  // Send and read failures are checked first, so the body is dereferenced only when both are
  // empty.
  im_gateway::HttpExchange answer = co_await im_gateway::exchange(*client_, std::move(request));
  if (answer.send_error) throw ImError::transport("auth send: " + *answer.send_error);
  if (answer.read_error) throw ImError::transport("auth decode: " + *answer.read_error);
  int64_t errcode = 0;
  std::optional<std::string> errmsg, token;
  std::optional<int64_t> expires_in;
  try {
    // Duplicate keys are rejected. A non-object document, a fractional or string errcode, or a
    // non-string token fails as JsonError and is reported as "auth decode: ".
    types::Json doc = types::parse_json(*answer.body, {.duplicates = types::DuplicateKeys::Reject});
    im_gateway::expect_object(doc, "Resp");
    // An absent or null errcode counts as success.
    errcode = im_gateway::optional_i64(doc, "errcode").value_or(0);
    errmsg = im_gateway::optional_string(doc, "errmsg");
    token = im_gateway::optional_string(doc, "access_token");
    expires_in = im_gateway::optional_i64(doc, "expires_in");
  } catch (const types::JsonError& e) {
    throw ImError::transport(std::string("auth decode: ") + e.what());
  }
  if (errcode != 0) {
    throw ImError::transport("wecom auth error errcode=" + std::to_string(errcode) +
                             " errmsg=" + im_gateway::debug_option(errmsg));
  }
  if (!token) throw ImError::transport("missing access_token");
  // An absent expires_in is taken as a 7200-second lifetime.
  co_return im_gateway::FetchedToken{std::move(*token), expires_in.value_or(7200)};
}

async::Task<types::Json> HttpWeComClient::send_wecom_message(std::string token, int64_t agent_id, std::string user,
                                                             std::string content) {
  types::Json text = types::Json::object();
  text["content"] = std::move(content);
  types::Json body = types::Json::object();
  body["touser"] = std::move(user);
  body["msgtype"] = "text";
  body["agentid"] = agent_id;
  body["text"] = std::move(text);
  body["safe"] = 0;
  http::Request request = im_gateway::json_request(
      "POST", base_url_ + "/cgi-bin/message/send?access_token=" + percent_encode(token), body, timeout_);
  im_gateway::HttpExchange answer = co_await im_gateway::exchange(*client_, std::move(request));
  // The whole exchange goes to message_answer, which judges it by the errcode member.
  co_return im_gateway::message_answer(answer, "errcode", "wecom send error");
}

}  // namespace kestrune::im_wecom
