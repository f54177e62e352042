/*
 * Reads WeCom callback XML, checks its signature, and passes text messages and replies between
 * WeCom and the gateway. read_wecom_xml turns a body into optional fields. parse_im_webhook reads
 * the envelope only to choose a path: without an `Encrypt` element the whole body is verified as a
 * plain delivery; with one, the crypto attached by with_crypto checks the timestamp and signature,
 * then decrypts. Both paths end in parse_event, which builds the InboundMessage. Replies go
 * through WeComSender, which takes a cached or fresh access token and sends to the user named in
 * the conversation id; a provider without a sender answers with the stub.
 */
#include "im_wecom/provider.h"

#include <chrono>
#include <utility>

#include <pugixml.hpp>

#include "im_gateway/im_error.h"
#include "im_gateway/platforms.h"
#include "log/log.h"
#include "types/utf8.h"

namespace kestrune::im_wecom {

using im_gateway::ImError;

namespace {

// Runs before the XML parser sees the body, so invalid input is reported by the byte offset of its
// first bad sequence rather than by a parser error.
void require_utf8(std::string_view body) {
  if (size_t bad = types::first_invalid_utf8(body); bad != std::string_view::npos) {
    throw ImError::malformed("body not utf8: invalid utf-8 sequence at byte " + std::to_string(bad));
  }
}

// Joins only the element's direct text and CDATA children, so `<Content>a<![CDATA[b]]>c</Content>`
// gives "abc", while text inside nested child elements is dropped.
std::string element_text(const pugi::xml_node& element) {
  std::string out;
  for (const auto& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

}  // namespace

WeComXml read_wecom_xml(std::string_view body) {
  require_utf8(body);
  pugi::xml_document doc;
  // Whitespace-only text is kept; the doctype is kept as a node so that it
  // can be refused (pugixml never expands entities it declares).
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    throw ImError::malformed(std::string("decode xml: ") + parsed.description() + " at offset " +
                             std::to_string(parsed.offset));
  }
  // Only top-level nodes are scanned, because that is where pugixml places a parsed doctype node.
  for (const auto& node : doc.children()) {
    if (node.type() == pugi::node_doctype) throw ImError::malformed("decode xml: a document type declaration is not allowed");
  }
  pugi::xml_node root = doc.document_element();
  if (!root) throw ImError::malformed("decode xml: no root element");
  WeComXml out;
  // Only direct element children of the root are matched, by exact case-sensitive name; unknown
  // elements are skipped and any of the six may be absent.
  const std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"Encrypt", &out.encrypt},   {"ToUserName", &out.to_user_name}, {"FromUserName", &out.from_user_name},
      {"MsgType", &out.msg_type}, {"Content", &out.content},         {"MsgId", &out.msg_id}};
  for (const auto& child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    for (const auto& [name, field] : fields) {
      if (std::string_view(child.name()) != name) continue;
      // An empty element still sets its field to "", so a second empty `<MsgId/>` also counts as a
      // duplicate.
      if (field->has_value()) throw ImError::malformed(std::string("decode xml: duplicate field `") + name + "`");
      *field = element_text(child);
    }
  }
  return out;
}

std::string fallback_wecom_event_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "wecom-" + std::to_string(ms.count());
}

// The token cache owns a fetch callback that holds its own copy of the API pointer and the moved
// corp id and secret, so fetching does not depend on this sender's members.
WeComSender::WeComSender(std::shared_ptr<WeComApi> api, std::string corp_id, std::string secret, int64_t agent_id,
                         im_gateway::AccessTokenCache::Now now)
    : api_(api),
      agent_id_(agent_id),
      tokens_(
          [api, corp_id = std::move(corp_id), secret = std::move(secret)]() -> async::Task<im_gateway::FetchedToken> {
            return api->fetch_wecom_access_token(corp_id, secret);
          },
          std::move(now)) {}

async::Task<types::Json> WeComSender::send(std::string conversation_id, std::string text) {
  // The token is fetched before the conversation id is checked, so even a malformed id triggers a
  // token lookup.
  std::string token = co_await tokens_.token();
  constexpr std::string_view kPrefix = "wecom:";
  // Expects "wecom:<to>|<user>": for "wecom:corp1|alice" the '|' is found at index 11 and the
  // message goes to "alice".
  size_t bar = conversation_id.find('|', kPrefix.size());
  if (conversation_id.rfind(kPrefix, 0) != 0 || bar == std::string::npos) {
    throw ImError::transport("unrecognised wecom conversation_id format: " + conversation_id);
  }
  std::string user = conversation_id.substr(bar + 1);
  types::Json answer = co_await api_->send_wecom_message(std::move(token), agent_id_, user, std::move(text));
  log::info(kWeComLogTarget, "wecom reply sent", {{"touser", user}});
  co_return answer;
}

WeComProvider::WeComProvider(std::string token, std::shared_ptr<WeComSender> sender, std::function<int64_t()> clock)
    : token_(std::move(token)), sender_(std::move(sender)), clock_(std::move(clock)) {}

// The assignment is not synchronised, so it must happen before the provider handles requests;
// returning *this allows chaining after construction.
WeComProvider& WeComProvider::with_crypto(std::shared_ptr<const WeComCrypto> crypto) {
  crypto_ = std::move(crypto);
  return *this;
}

std::string_view WeComProvider::provider_name() const { return im_gateway::kWeComProviderName; }

im_gateway::WebhookOutcome WeComProvider::parse_event(std::string_view xml) {
  WeComXml doc = read_wecom_xml(xml);
  if (doc.encrypt) {
    throw ImError::malformed(
        "parse_event called with undecrypted envelope; the provider should decrypt before calling parse_event");
  }
  if (!doc.msg_type) throw ImError::malformed("missing MsgType");
  // The type must be exactly "text"; event callbacks and other types are refused as malformed.
  if (*doc.msg_type != "text") throw ImError::malformed("unsupported MsgType: " + *doc.msg_type);
  if (!doc.to_user_name) throw ImError::malformed("missing ToUserName");
  if (!doc.from_user_name) throw ImError::malformed("missing FromUserName");
  // The conversation id is built in the format WeComSender::send parses, with ToUserName then
  // FromUserName, so a reply goes to the original sender.
  return im_gateway::InboundMessage{std::string(im_gateway::kWeComProviderName),
                                    *doc.from_user_name,
                                    *doc.to_user_name,
                                    "wecom:" + *doc.to_user_name + "|" + *doc.from_user_name,
                                    doc.content.value_or(std::string()),
                                    doc.msg_id ? *doc.msg_id : fallback_wecom_event_id()};
}

async::Task<im_gateway::WebhookOutcome> WeComProvider::parse_im_webhook(const im_gateway::WebhookRequest& request) {
  WeComXml envelope = read_wecom_xml(request.body);
  if (!envelope.encrypt) {
    // A plain delivery is checked against the provider's own token_, not the crypto token;
    // verify_plain_request throws bad_signature itself.
    verify_plain_request(request.headers, token_, request.body, clock_());
    co_return parse_event(request.body);
  }
  // Encrypted input with no crypto is reported as malformed, not as a bad signature.
  if (!crypto_) {
    throw ImError::malformed(
        "wecom encrypted payload received but EncodingAESKey not configured; call WeComProvider::with_crypto() or "
        "disable encryption in the WeCom console");
  }
  auto params = wecom_signature_params(request.headers);
  // Missing parameters, a timestamp outside the window and a wrong signature all produce the same
  // bad_signature; the timestamp is checked before the signature is computed.
  if (!params || !check_wecom_timestamp(params->timestamp, clock_()) ||
      !verify_wecom_signature(crypto_->token, params->msg_signature, params->timestamp, params->nonce,
                              *envelope.encrypt)) {
    throw ImError::bad_signature();
  }
  std::string plain;
  try {
    // Key, base64, decryption and receive-id errors are turned into ImError::malformed prefixed
    // with "aes decrypt: ".
    plain = decrypt_wecom_payload(*crypto_, *envelope.encrypt);
  } catch (const WeComCryptoError& e) {
    throw ImError::malformed(std::string("aes decrypt: ") + e.what());
  }
  // The decrypted text passes through read_wecom_xml again, so the UTF-8, doctype and duplicate
  // rules apply to it, and an `Encrypt` inside it is refused.
  co_return parse_event(plain);
}

async::Task<types::Json> WeComProvider::send_im_reply(const im_gateway::OutgoingReply& reply) {
  if (!sender_) co_return im_gateway::stub_reply(kWeComLogTarget, "wecom reply stub", reply);
  std::string conversation_id = reply.conversation_id;
  std::string text = reply.text;
  types::Json answer = co_await sender_->send(std::move(conversation_id), std::move(text));
  co_return answer;
}

}  // namespace kestrune::im_wecom
