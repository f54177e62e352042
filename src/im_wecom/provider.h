// The WeCom webhook adapter: reads the callback XML on /v1/im/wecom/webhook,
// verifies a plain delivery's signature over the whole body (or, with crypto
// attached, an encrypted one's over its `Encrypt` text, then decrypts it),
// turns a text message into an InboundMessage, and answers through the API
// sink (or only logs the replies when no API credentials are configured).
//
// The XML reader processes no document type declaration: a body holding one
// is refused ("decode xml: ..."), so no entity is ever expanded and nothing
// is read from files or the network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "im_gateway/provider.h"
#include "im_wecom/client.h"
#include "im_wecom/crypto.h"

namespace kestrune::im_wecom {

inline constexpr std::string_view kWeComLogTarget = "kestrune_im_wecom";

// The callback body's known elements (children of the root).
struct WeComXml {
  std::optional<std::string> encrypt, to_user_name, from_user_name, msg_type, content, msg_id;
};

// Throws ImError::malformed "body not utf8: ..." / "decode xml: ...".
WeComXml read_wecom_xml(std::string_view body);

class WeComSender {
 public:
  WeComSender(std::shared_ptr<WeComApi> api, std::string corp_id, std::string secret, int64_t agent_id,
              im_gateway::AccessTokenCache::Now now = &types::Timestamp::now);
  // A token (cached or fresh), then the message to the conversation's user.
  async::Task<types::Json> send(std::string conversation_id, std::string text);

 private:
  std::shared_ptr<WeComApi> api_;
  int64_t agent_id_;
  im_gateway::AccessTokenCache tokens_;
};

class WeComProvider final : public im_gateway::ImProvider {
 public:
  // `sender` null: the stub (replies logged at DEBUG, answered
  // {"status":"stubbed"}). `clock` gives whole Unix seconds.
  WeComProvider(std::string token, std::shared_ptr<WeComSender> sender,
                std::function<int64_t()> clock = &im_gateway::unix_now_secs);

  // Attaches the message crypto before the provider is shared: encrypted
  // deliveries are then verified with its token and decrypted.
  WeComProvider& with_crypto(std::shared_ptr<const WeComCrypto> crypto);

  async::Task<im_gateway::WebhookOutcome> parse_im_webhook(const im_gateway::WebhookRequest& request) override;
  async::Task<types::Json> send_im_reply(const im_gateway::OutgoingReply& reply) override;
  std::string_view provider_name() const override;

  // A plain or decrypted callback's message; throws ImError::malformed.
  static im_gateway::WebhookOutcome parse_event(std::string_view xml);

 private:
  std::string token_;
  std::shared_ptr<WeComSender> sender_;
  std::shared_ptr<const WeComCrypto> crypto_;
  std::function<int64_t()> clock_;
};

// "wecom-" and the current time in milliseconds.
std::string fallback_wecom_event_id();

}  // namespace kestrune::im_wecom
