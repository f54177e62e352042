/*
 * Calls Feishu's open platform: it fetches a tenant access token from an app id and secret, and it
 * sends a text message to a chat. FeishuApiSink asks FeishuTokenCache for a tenant token, the
 * underlying AccessTokenCache fetches through FeishuApi when it needs one, and the text is then
 * sent with that token. Every failure is rethrown as ImError::transport, and the HTTP status is
 * never consulted.
 */
#include "im_feishu/client.h"

#include <exception>
#include <optional>
#include <utility>

#include "im_gateway/http_exchange.h"
#include "im_gateway/im_error.h"
#include "im_gateway/json_fields.h"

namespace kestrune::im_feishu {

using im_gateway::ImError;

HttpFeishuClient::HttpFeishuClient(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)),
      timeout_(timeout),
      client_(std::make_shared<http::Client>(http::ClientOptions{.timeout = timeout})) {}

std::shared_ptr<HttpFeishuClient> create_http_feishu_client(std::string base_url) {
  try {
    return std::make_shared<HttpFeishuClient>(std::move(base_url));
  } catch (const std::exception& e) {
    throw ImError::transport(std::string("build http client: ") + e.what());
  }
}


async::Task<im_gateway::FetchedToken> HttpFeishuClient::fetch_feishu_tenant_token(std::string app_id,
                                                                                  std::string app_secret) {
  types::Json body = types::Json::object();
  body["app_id"] = std::move(app_id);
  body["app_secret"] = std::move(app_secret);
  http::Request request =
      im_gateway::json_request("POST", base_url_ + "/open-apis/auth/v3/tenant_access_token/internal", body, timeout_);
  im_gateway::HttpExchange answer = co_await im_gateway::exchange(*client_, std::move(request));
  if (answer.send_error) throw ImError::transport("auth send: " + *answer.send_error);
  if (answer.read_error) throw ImError::transport("auth decode: " + *answer.read_error);

  int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<std::string> token;
  // Used when "expire" is absent.
  int64_t expire = 7200;
  try {
    types::Json doc = types::parse_json(*answer.body, {.duplicates = types::DuplicateKeys::Reject});
    im_gateway::expect_object(doc, "TenantTokenResponse");
    // A missing "code" counts as 0, that is, success.
    code = im_gateway::optional_i64(doc, "code").value_or(0);
    msg = im_gateway::optional_string(doc, "msg");
    token = im_gateway::optional_string(doc, "tenant_access_token");
    expire = im_gateway::optional_i64(doc, "expire").value_or(7200);
  } catch (const types::JsonError& e) {
    throw ImError::transport(std::string("auth decode: ") + e.what());
  }
  // The code is checked before the token, so a nonzero code is reported even when the token is
  // also missing.
  if (code != 0) {
    throw ImError::transport("feishu auth error code=" + std::to_string(code) + " msg=" + im_gateway::debug_option(msg));
  }
  if (!token) throw ImError::transport("missing tenant_access_token");
  co_return im_gateway::FetchedToken{std::move(*token), expire};
}

async::Task<types::Json> HttpFeishuClient::send_feishu_message(std::string token, std::string chat_id,
                                                               std::string text) {
  // content is JSON text nested inside the JSON body: "hi" becomes the string {"text":"hi"}.
  types::Json content = types::Json::object();
  content["text"] = std::move(text);
  std::string content_text;
  try {
    content_text = types::to_json_text(content);
  } catch (const std::exception& e) {
    throw ImError::transport(std::string("encode content: ") + e.what());
  }
  types::Json body = types::Json::object();
  body["receive_id"] = std::move(chat_id);
  body["msg_type"] = "text";
  body["content"] = std::move(content_text);
  http::Request request =
      im_gateway::json_request("POST", base_url_ + "/open-apis/im/v1/messages?receive_id_type=chat_id", body, timeout_);
  // The bearer header is marked sensitive through its third field.
  request.headers.push_back({"authorization", "Bearer " + token, true});
  im_gateway::HttpExchange answer = co_await im_gateway::exchange(*client_, std::move(request));
  // message_answer is given the "code" field and the "feishu send error" prefix, matching the
  // error texts listed for this client.
  co_return im_gateway::message_answer(answer, "code", "feishu send error");
}

FeishuTokenCache::FeishuTokenCache(std::shared_ptr<FeishuApi> api, std::string app_id, std::string app_secret,
                                   im_gateway::AccessTokenCache::Now now)
    : cache_(
          [api = std::move(api), app_id = std::move(app_id),
           app_secret = std::move(app_secret)]() -> async::Task<im_gateway::FetchedToken> {
            return api->fetch_feishu_tenant_token(app_id, app_secret);
          },
          std::move(now)) {}

FeishuApiSink::FeishuApiSink(std::shared_ptr<FeishuApi> api, std::string app_id, std::string app_secret,
                             im_gateway::AccessTokenCache::Now now)
    : api_(api), tokens_(std::move(api), std::move(app_id), std::move(app_secret), std::move(now)) {}

async::Task<types::Json> FeishuApiSink::send_feishu_text(std::string chat_id, std::string text) {
  // A cached token is reused when the cache has one; otherwise it is fetched before sending.
  std::string token = co_await tokens_.tenant_token();
  types::Json answer = co_await api_->send_feishu_message(std::move(token), std::move(chat_id), std::move(text));
  co_return answer;
}

}  // namespace kestrune::im_feishu
