/*
 * Talks to the DingTalk open API over HTTP. It trades an app key and secret for an access token,
 * and it posts robot text messages either to a list of users or to one group conversation. Both
 * message calls build a body with the robot code, the "sampleText" message key and a msgParam that
 * is itself JSON text. They then share post_dingtalk_robot_message, which adds the token header,
 * sends the request, parses the answer and checks the status. Sending, reading, decoding and a
 * non-2xx status each fail as ImError::transport with a short prefix. One http::Client, made in
 * the constructor, serves every request.
 */
#include "im_dingtalk/client.h"

#include <exception>
#include <optional>
#include <utility>

#include "http/status.h"
#include "im_gateway/http_exchange.h"
#include "im_gateway/im_error.h"
#include "im_gateway/json_fields.h"

namespace kestrune::im_dingtalk {

using im_gateway::ImError;

// The shared client and each request built later get the same timeout; timeout_ is kept because
// json_request takes it again per request.
HttpDingTalkClient::HttpDingTalkClient(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      timeout_(timeout),
      client_(std::make_shared<http::Client>(http::ClientOptions{.timeout = timeout})) {}

// Any std::exception thrown while constructing the client becomes ImError::transport, so callers
// handle a single error type.
std::shared_ptr<HttpDingTalkClient> create_http_dingtalk_client(std::string base_url) {
  try {
    return std::make_shared<HttpDingTalkClient>(std::move(base_url));
  } catch (const std::exception& e) {
    throw ImError::transport(std::string("build http client: ") + e.what());
  }
}

namespace {
// Any 2xx counts as success: 204 passes, while 199 and 300 fail.
bool is_success(uint16_t status) { return status >= 200 && status < 300; }
}  // namespace

async::Task<im_gateway::FetchedToken> HttpDingTalkClient::fetch_dingtalk_access_token(std::string app_key,
                                                                                      std::string app_secret) {
  types::Json body = types::Json::object();
  body["appKey"] = std::move(app_key);
  body["appSecret"] = std::move(app_secret);
  // The credentials go only into the JSON body and stay out of the URL.
  http::Request request = im_gateway::json_request("POST", base_url_ + "/v1.0/oauth2/accessToken", body, timeout_);
  im_gateway::HttpExchange answer = co_await im_gateway::exchange(*client_, std::move(request));
  // Both transport failures are checked before the body is dereferenced for parsing.
  if (answer.send_error) throw ImError::transport("auth send: " + *answer.send_error);
  if (answer.read_error) throw ImError::transport("auth decode: " + *answer.read_error);
  std::optional<std::string> token, code, message;
  std::optional<int64_t> expire_in;
  try {
    // Duplicate keys are rejected, so an answer with two accessToken fields fails instead of one
    // being picked. Parsing and the field reads share one try, so a JsonError from any of them
    // becomes "auth decode: ...".
    types::Json doc = types::parse_json(*answer.body, {.duplicates = types::DuplicateKeys::Reject});
    im_gateway::expect_object(doc, "DingTalkTokenResponse");
    token = im_gateway::optional_string(doc, "accessToken");
    expire_in = im_gateway::optional_i64(doc, "expireIn");
    code = im_gateway::optional_string(doc, "code");
    message = im_gateway::optional_string(doc, "message");
  } catch (const types::JsonError& e) {
    throw ImError::transport(std::string("auth decode: ") + e.what());
  }
  // A non-2xx status fails, and so does a 2xx answer without accessToken. DingTalk's own code and
  // message are quoted through debug_option; the secret is not.
  if (!is_success(answer.status) || !token) {
    throw ImError::transport("dingtalk auth error status=" + http::status_text(answer.status) +
                             " code=" + im_gateway::debug_option(code) + " msg=" + im_gateway::debug_option(message));
  }
  // A missing expireIn falls back to 7200 seconds, so {"accessToken":"t"} yields a lifetime of
  // 7200.
  co_return im_gateway::FetchedToken{std::move(*token), expire_in.value_or(7200)};
}

namespace {

// {"content": text} as compact JSON text.
std::string message_param(std::string text) {
  // Wraps the text as {"content":"hi"} for "hi". Any exception from encoding becomes "encode
  // msgParam: ...".
  types::Json content = types::Json::object();
  content["content"] = std::move(text);
  try {
    return types::to_json_text(content);
  } catch (const std::exception& e) {
    throw ImError::transport(std::string("encode msgParam: ") + e.what());
  }
}

}  // namespace

async::Task<types::Json> HttpDingTalkClient::send_dingtalk_to_users(std::string token, std::string robot_code,
                                                                    std::vector<std::string> user_ids,
                                                                    std::string text) {
  // msgParam is encoded before anything is sent, so an encoding failure throws without a network
  // call.
  std::string param = message_param(std::move(text));
  types::Json body = types::Json::object();
  body["robotCode"] = std::move(robot_code);
  body["userIds"] = user_ids;
  body["msgKey"] = "sampleText";
  body["msgParam"] = std::move(param);
  // The path is appended to base_url_ as is, so base_url_ must not end in a slash.
  std::string path = "/v1.0/robot/oToMessages/batchSend";
  types::Json answer = co_await post_dingtalk_robot_message(std::move(path), std::move(token), std::move(body));
  co_return answer;
}

async::Task<types::Json> HttpDingTalkClient::send_dingtalk_to_group(std::string token, std::string robot_code,
                                                                    std::string open_conversation_id,
                                                                    std::string text) {
  std::string param = message_param(std::move(text));
  types::Json body = types::Json::object();
  body["robotCode"] = std::move(robot_code);
  body["openConversationId"] = std::move(open_conversation_id);
  body["msgKey"] = "sampleText";
  body["msgParam"] = std::move(param);
  std::string path = "/v1.0/robot/groupMessages/send";
  types::Json answer = co_await post_dingtalk_robot_message(std::move(path), std::move(token), std::move(body));
  co_return answer;
}

async::Task<types::Json> HttpDingTalkClient::post_dingtalk_robot_message(std::string path, std::string token,
                                                                         types::Json body) {
  http::Request request = im_gateway::json_request("POST", base_url_ + path, body, timeout_);
  // The third field marks the token header sensitive.
  request.headers.push_back({"x-acs-dingtalk-access-token", std::move(token), true});
  im_gateway::HttpExchange answer = co_await im_gateway::exchange(*client_, std::move(request));
  if (answer.send_error) throw ImError::transport("send msg: " + *answer.send_error);
  if (answer.read_error) throw ImError::transport("decode msg: " + *answer.read_error);
  types::Json doc;
  try {
    // Default parse options are used here, not the duplicate-rejecting ones used for the token
    // answer. The body is parsed before the status is checked so an error can quote it; a non-JSON
    // error body therefore reports "decode msg" rather than the status.
    doc = types::parse_json(*answer.body);
  } catch (const types::JsonError& e) {
    throw ImError::transport(std::string("decode msg: ") + e.what());
  }
  if (!is_success(answer.status)) {
    // The parsed answer is re-encoded compactly into the error text.
    throw ImError::transport("dingtalk send error status=" + http::status_text(answer.status) +
                             " body=" + types::to_json_text(doc));
  }
  co_return doc;
}

}  // namespace kestrune::im_dingtalk
