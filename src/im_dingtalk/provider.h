// The DingTalk webhook adapter: verifies a robot callback on
// /v1/im/dingtalk/webhook, decodes it, and answers through the API sink (or
// only logs the replies when no API credentials are configured).
//
// Verification comes first: X-Dingtalk-Timestamp and X-Dingtalk-Sign, or
// else both taken from the query text carried in `x-dingtalk-query`; a
// millisecond timestamp within 300 s of the clock; the signature equal (in
// constant time) to base64(HMAC-SHA256(app secret, timestamp "\n" secret)).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "im_dingtalk/client.h"
#include "im_gateway/provider.h"

namespace kestrune::im_dingtalk {

inline constexpr std::string_view kDingTalkLogTarget = "kestrune_im_dingtalk";

// Replies go through one token cache; the robot code goes with every message.
class DingTalkApiSink {
 public:
  DingTalkApiSink(std::shared_ptr<DingTalkApi> api, std::string app_key, std::string api_secret,
                  std::string robot_code, im_gateway::AccessTokenCache::Now now = &types::Timestamp::now);
  // A token (cached or fresh), then the message to the conversation's user
  // or group. Logs INFO "dingtalk reply sent" (conv, kind).
  async::Task<types::Json> send(std::string conversation_id, std::string text);

 private:
  std::shared_ptr<DingTalkApi> api_;
  std::string robot_code_;
  im_gateway::AccessTokenCache tokens_;
};

struct DingTalkConversation {
  enum class Kind { Single, Group };
  Kind kind = Kind::Single;
  std::string conversation;
  std::string user;
};

// "dingtalk:single:<cid>|<user>" or "dingtalk:group:<cid>|<user>"; throws
// ImError::transport "unrecognised dingtalk conversation_id format: <id>".
DingTalkConversation parse_dingtalk_conversation(std::string_view conversation_id);

// base64(HMAC-SHA256(secret, timestamp + "\n" + secret)).
std::string dingtalk_signature(std::string_view timestamp, std::string_view secret);

class DingTalkProvider final : public im_gateway::ImProvider {
 public:
  // `sink` null: the stub (replies logged at DEBUG, answered
  // {"status":"stubbed"}). `clock` gives whole Unix seconds.
  DingTalkProvider(std::string app_secret, std::shared_ptr<DingTalkApiSink> sink,
                   std::function<int64_t()> clock = &im_gateway::unix_now_secs);

  async::Task<im_gateway::WebhookOutcome> parse_im_webhook(const im_gateway::WebhookRequest& request) override;
  async::Task<types::Json> send_im_reply(const im_gateway::OutgoingReply& reply) override;
  std::string_view provider_name() const override;

  // The two halves of parse_im_webhook; each throws ImError.
  void verify(const im_gateway::WebhookRequest& request) const;
  static im_gateway::InboundMessage decode(std::string_view body);

 private:
  std::string app_secret_;
  std::shared_ptr<DingTalkApiSink> sink_;
  std::function<int64_t()> clock_;
};

}  // namespace kestrune::im_dingtalk
