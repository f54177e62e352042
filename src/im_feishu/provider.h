// The Feishu webhook adapter: verifies a delivery of the event callback on
// /v1/im/feishu/webhook, decodes it, and answers chats through the API sink
// (or only logs the replies when no API credentials are configured).
//
// Verification comes first, before the body is looked at:
// X-Lark-Request-Timestamp (a signed decimal within 300 s of the clock),
// X-Lark-Request-Nonce and X-Lark-Signature, the latter equal (in constant
// time, lower-case hex) to SHA-256 of timestamp + nonce + verification
// token + body. A challenge is echoed only for a signed delivery.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "im_feishu/client.h"
#include "im_gateway/provider.h"

namespace kestrune::im_feishu {

inline constexpr std::string_view kFeishuLogTarget = "kestrune_im_feishu";

class FeishuProvider final : public im_gateway::ImProvider {
 public:
  // `sink` null: the stub (replies logged at DEBUG, answered
  // {"status":"stubbed"}). `clock` gives whole Unix seconds.
  FeishuProvider(std::string verification_token, std::shared_ptr<FeishuApiSink> sink,
                 std::function<int64_t()> clock = &im_gateway::unix_now_secs);

  async::Task<im_gateway::WebhookOutcome> parse_im_webhook(const im_gateway::WebhookRequest& request) override;
  async::Task<types::Json> send_im_reply(const im_gateway::OutgoingReply& reply) override;
  std::string_view provider_name() const override;

  // The two halves of parse_im_webhook; each throws ImError.
  void verify(const im_gateway::WebhookRequest& request) const;
  static im_gateway::WebhookOutcome decode(std::string_view body);

 private:
  std::string verification_token_;
  std::shared_ptr<FeishuApiSink> sink_;
  std::function<int64_t()> clock_;
};

// The message text of a Feishu `content` value: the string member `text`
// of the JSON object it holds, else the content itself.
std::string text_from_content(const std::optional<std::string>& content);

}  // namespace kestrune::im_feishu
