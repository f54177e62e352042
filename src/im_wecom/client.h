// The outbound half of the WeCom adapter: the API client (access token for
// a corp and its application secret; a text message to one user).
//
// Every failure is ImError::transport. The corp secret and the access token
// travel in URL queries, percent-encoded, and never appear in an error text
// (the HTTP client's texts carry no query).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "async/awaitable.h"
#include "http/client.h"
#include "im_gateway/token_cache.h"
#include "types/json.h"

namespace kestrune::im_wecom {

inline constexpr std::string_view kWeComApiBase = "https://qyapi.weixin.qq.com";
inline constexpr std::chrono::seconds kWeComRequestTimeout{10};

class WeComApi {
 public:
  virtual ~WeComApi() = default;
  virtual async::Task<im_gateway::FetchedToken> fetch_wecom_access_token(std::string corp_id, std::string secret) = 0;
  virtual async::Task<types::Json> send_wecom_message(std::string token, int64_t agent_id, std::string user,
                                                      std::string content) = 0;
};

// Texts: "auth send: ", "auth decode: ", "wecom auth error errcode=N errmsg=Some(\"..\")|None",
// "missing access_token", "send msg: ", "decode msg: ", "wecom send error errcode=N body=<compact answer>".
class HttpWeComClient final : public WeComApi {
 public:
  explicit HttpWeComClient(std::string base_url = std::string(kWeComApiBase),
                           std::chrono::milliseconds timeout = kWeComRequestTimeout);

  async::Task<im_gateway::FetchedToken> fetch_wecom_access_token(std::string corp_id, std::string secret) override;
  async::Task<types::Json> send_wecom_message(std::string token, int64_t agent_id, std::string user,
                                              std::string content) override;

 private:
  std::string base_url_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<http::Client> client_;
};

// Throws ImError::transport "build http client: ..." when the HTTP client
// cannot be made.
std::shared_ptr<HttpWeComClient> create_http_wecom_client(std::string base_url = std::string(kWeComApiBase));

// Percent-encodes every byte but unreserved ones (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view value);

}  // namespace kestrune::im_wecom
