#include "im_feishu/provider.h"

#include <optional>

#include "im_gateway/digest.h"
#include "im_gateway/im_error.h"
#include "im_gateway/json_fields.h"
#include "im_gateway/platforms.h"
#include "log/log.h"

namespace kestrune::im_feishu {

using im_gateway::ImError;

FeishuProvider::FeishuProvider(std::string verification_token, std::shared_ptr<FeishuApiSink> sink,
                               std::function<int64_t()> clock)
    : verification_token_(std::move(verification_token)), sink_(std::move(sink)), clock_(std::move(clock)) {}

std::string_view FeishuProvider::provider_name() const { return im_gateway::kFeishuProviderName; }

void FeishuProvider::verify(const im_gateway::WebhookRequest& request) const {
  const int64_t now = clock_();
  auto timestamp = im_gateway::find_header(request.headers, "X-Lark-Request-Timestamp");
  auto nonce = im_gateway::find_header(request.headers, "X-Lark-Request-Nonce");
  auto signature = im_gateway::find_header(request.headers, "X-Lark-Signature");
  if (!timestamp || !nonce || !signature) throw ImError::bad_signature();
  auto seconds = im_gateway::parse_signed_decimal(*timestamp);
  if (!seconds || !im_gateway::within_window(*seconds, now, 300)) throw ImError::bad_signature();
  std::string signed_text;
  signed_text.reserve(timestamp->size() + nonce->size() + verification_token_.size() + request.body.size());
  signed_text.append(*timestamp).append(*nonce).append(verification_token_).append(request.body);
  if (!im_gateway::constant_time_equals(im_gateway::sha256_hex(signed_text), *signature)) {
    throw ImError::bad_signature();
  }
}

std::string text_from_content(const std::optional<std::string>& content) {
  if (!content) return {};
  try {
    types::Json doc = types::parse_json(*content);
    if (doc.is_object()) {
      auto it = doc.find("text");
      if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const types::JsonError&) {
    // Not JSON: the content is the text.
  }
  return *content;
}

im_gateway::WebhookOutcome FeishuProvider::decode(std::string_view body) {
  using im_gateway::optional_object;
  using im_gateway::optional_string;
  std::optional<std::string> challenge;
  std::optional<std::string> header_tenant;
  std::optional<std::string> sender_tenant;
  std::optional<std::string> open_id;
  std::string event_id;
  std::string chat_id;
  std::optional<std::string> content;
  bool has_header = false, has_event = false, has_sender = false, has_message = false, has_sender_id = false;
  try {
    types::Json doc = types::parse_json(body, {.duplicates = types::DuplicateKeys::Reject});
    im_gateway::expect_object(doc, "OuterEnvelope");
    challenge = optional_string(doc, "challenge");
    if (const auto* header = optional_object(doc, "header", "FeishuHeader")) {
      has_header = true;
      event_id = im_gateway::required_string(*header, "event_id");
      header_tenant = optional_string(*header, "tenant_key");
    }
    if (const auto* event = optional_object(doc, "event", "FeishuEventBody")) {
      has_event = true;
      if (const auto* sender = optional_object(*event, "sender", "FeishuSender")) {
        has_sender = true;
        if (const auto* sender_id = optional_object(*sender, "sender_id", "FeishuSenderId")) {
          has_sender_id = true;
          open_id = optional_string(*sender_id, "open_id");
        }
        sender_tenant = optional_string(*sender, "tenant_key");
      }
      if (const auto* message = optional_object(*event, "message", "FeishuMessage")) {
        has_message = true;
        chat_id = im_gateway::required_string(*message, "chat_id");
        content = optional_string(*message, "content");
      }
    }
  } catch (const types::JsonError& e) {
    throw ImError::malformed(std::string("decode envelope: ") + e.what());
  }
  if (challenge) return im_gateway::Challenge{std::move(*challenge)};
  if (!has_header) throw ImError::malformed("missing header");
  if (!has_event) throw ImError::malformed("missing event");
  if (!has_sender) throw ImError::malformed("missing sender");
  if (!has_message) throw ImError::malformed("missing message");
  if (!has_sender_id || !open_id) throw ImError::malformed("missing sender open_id");
  std::optional<std::string> tenant = sender_tenant ? sender_tenant : header_tenant;
  if (!tenant) throw ImError::malformed("missing tenant_key");
  return im_gateway::InboundMessage{std::string(im_gateway::kFeishuProviderName),
                                    std::move(*open_id),
                                    std::move(*tenant),
                                    std::move(chat_id),
                                    text_from_content(content),
                                    std::move(event_id)};
}

async::Task<im_gateway::WebhookOutcome> FeishuProvider::parse_im_webhook(const im_gateway::WebhookRequest& request) {
  verify(request);
  co_return decode(request.body);
}

async::Task<types::Json> FeishuProvider::send_im_reply(const im_gateway::OutgoingReply& reply) {
  if (!sink_) co_return im_gateway::stub_reply(kFeishuLogTarget, "feishu reply stub", reply);
  std::string chat_id = reply.conversation_id;
  std::string text = reply.text;
  types::Json answer = co_await sink_->send_feishu_text(chat_id, std::move(text));
  log::info(kFeishuLogTarget, "feishu reply sent", {{"chat_id", chat_id}});
  co_return answer;
}

}  // namespace kestrune::im_feishu
