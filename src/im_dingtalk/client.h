// The outbound half of the DingTalk adapter: the open API client (access
// tokens, robot messages to users or to a group), with JSON bodies.
//
// Every failure is ImError::transport. The app secret never appears in an
// error text and the access token travels in a sensitive header.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "http/client.h"
#include "im_gateway/token_cache.h"
#include "types/json.h"

namespace kestrune::im_dingtalk {

inline constexpr std::string_view kDingTalkApiBase = "https://api.dingtalk.com";
inline constexpr std::chrono::seconds kDingTalkRequestTimeout{10};

class DingTalkApi {
 public:
  virtual ~DingTalkApi() = default;
  virtual async::Task<im_gateway::FetchedToken> fetch_dingtalk_access_token(std::string app_key,
                                                                            std::string app_secret) = 0;
  virtual async::Task<types::Json> send_dingtalk_to_users(std::string token, std::string robot_code,
                                                          std::vector<std::string> user_ids, std::string text) = 0;
  virtual async::Task<types::Json> send_dingtalk_to_group(std::string token, std::string robot_code,
                                                          std::string open_conversation_id, std::string text) = 0;
};

// Texts: "auth send: ", "auth decode: ",
// "dingtalk auth error status=<N Reason> code=Some(\"..\")|None msg=...",
// "encode msgParam: ", "send msg: ", "decode msg: ",
// "dingtalk send error status=<N Reason> body=<compact answer>".
class HttpDingTalkClient final : public DingTalkApi {
 public:
  explicit HttpDingTalkClient(std::string base_url = std::string(kDingTalkApiBase),
                              std::chrono::milliseconds timeout = kDingTalkRequestTimeout);

  async::Task<im_gateway::FetchedToken> fetch_dingtalk_access_token(std::string app_key,
                                                                    std::string app_secret) override;
  async::Task<types::Json> send_dingtalk_to_users(std::string token, std::string robot_code,
                                                  std::vector<std::string> user_ids, std::string text) override;
  async::Task<types::Json> send_dingtalk_to_group(std::string token, std::string robot_code,
                                                  std::string open_conversation_id, std::string text) override;

 private:
  async::Task<types::Json> post_dingtalk_robot_message(std::string path, std::string token, types::Json body);

  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<http::Client> client_;
};

// Throws ImError::transport "build http client: ..." when the HTTP client
// cannot be made.
std::shared_ptr<HttpDingTalkClient> create_http_dingtalk_client(std::string base_url = std::string(kDingTalkApiBase));

}  // namespace kestrune::im_dingtalk
