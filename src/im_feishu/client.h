// The outbound half of the Feishu adapter: the open-platform API client
// (tenant tokens, text messages), the cache that keeps one tenant token
// alive across replies, and the sink the provider answers chats through.
//
// Every failure is ImError::transport with the texts below; the HTTP status
// is never looked at, only the JSON body. The app secret and the tenant
// token never appear in an error text (the Authorization header is marked
// sensitive; the HTTP client's texts carry no query or header).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "async/awaitable.h"
#include "http/client.h"
#include "im_gateway/token_cache.h"
#include "types/json.h"

namespace kestrune::im_feishu {

inline constexpr std::string_view kFeishuApiBase = "https://open.feishu.cn";
inline constexpr std::chrono::seconds kFeishuRequestTimeout{10};

class FeishuApi {
 public:
  virtual ~FeishuApi() = default;
  // The token and its lifetime in seconds.
  virtual async::Task<im_gateway::FetchedToken> fetch_feishu_tenant_token(std::string app_id,
                                                                          std::string app_secret) = 0;
  // Feishu's answer.
  virtual async::Task<types::Json> send_feishu_message(std::string token, std::string chat_id, std::string text) = 0;
};

// Texts: "auth send: ", "auth decode: ", "feishu auth error code=N msg=Some(\"..\")|None",
// "missing tenant_access_token", "send msg: ", "decode msg: ",
// "feishu send error code=N body=<compact answer>".
class HttpFeishuClient final : public FeishuApi {
 public:
  // `base_url` without a trailing slash; `timeout` bounds each request whole.
  explicit HttpFeishuClient(std::string base_url = std::string(kFeishuApiBase),
                            std::chrono::milliseconds timeout = kFeishuRequestTimeout);

  async::Task<im_gateway::FetchedToken> fetch_feishu_tenant_token(std::string app_id,
                                                                  std::string app_secret) override;
  async::Task<types::Json> send_feishu_message(std::string token, std::string chat_id, std::string text) override;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<http::Client> client_;
};

// Throws ImError::transport "build http client: ..." when the HTTP client
// cannot be made.
std::shared_ptr<HttpFeishuClient> create_http_feishu_client(std::string base_url = std::string(kFeishuApiBase));

class FeishuTokenCache {
 public:
  FeishuTokenCache(std::shared_ptr<FeishuApi> api, std::string app_id, std::string app_secret,
                   im_gateway::AccessTokenCache::Now now = &types::Timestamp::now);
  async::Task<std::string> tenant_token() { return cache_.token(); }

 private:
  im_gateway::AccessTokenCache cache_;
};

class FeishuApiSink {
 public:
  FeishuApiSink(std::shared_ptr<FeishuApi> api, std::string app_id, std::string app_secret,
                im_gateway::AccessTokenCache::Now now = &types::Timestamp::now);
  // A tenant token (cached or fresh), then one text message to the chat.
  async::Task<types::Json> send_feishu_text(std::string chat_id, std::string text);

 private:
  std::shared_ptr<FeishuApi> api_;
  FeishuTokenCache tokens_;
};

}  // namespace kestrune::im_feishu
