// What every IM platform adapter implements, and the values that cross it.
//
// A webhook route (im_gateway/router.h) hands the adapter the delivery's
// headers and raw body; the adapter verifies it (signature, timestamp window)
// and parses it into a WebhookOutcome, or throws ImError. Replies go back
// through the same adapter's send_im_reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/awaitable.h"
#include "types/json.h"

namespace kestrune::im_gateway {

// One delivery as the adapter sees it: nothing of the request but its
// headers and body (no method, path or query string).
struct WebhookRequest {
  // One pair per header value, in arrival order; names in lower case; a
  // value holding a byte other than tab or 0x20-0x7E arrives empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the raw bytes
};

struct InboundMessage {
  std::string provider;
  std::string user_external_id;
  std::string tenant_external_id;
  std::string conversation_id;  // the reply target, in the adapter's own format
  std::string text;
  std::string event_id;  // empty: never filtered as a duplicate
  bool operator==(const InboundMessage&) const = default;
};

struct OutgoingReply {
  std::string conversation_id;
  std::string text;
};

// `OutgoingReply { conversation_id: "...", text: "..." }`.
std::string debug_form(const OutgoingReply& reply);

// The stub sink's reply: logs `message` at DEBUG on `target` with the field
// `out` (the reply's debug form) and answers {"status":"stubbed"}.
types::Json stub_reply(std::string_view target, std::string_view message, const OutgoingReply& reply);

struct Challenge {
  std::string value;
};
struct Ignored {};
using WebhookOutcome = std::variant<Challenge, InboundMessage, Ignored>;

// Shared by the webhook route and every reply task; safe to use from many
// tasks at once. Failures are thrown as ImError.
class ImProvider {
 public:
  virtual ~ImProvider() = default;
  // Verifies and parses one delivery.
  virtual async::Task<WebhookOutcome> parse_im_webhook(const WebhookRequest& request) = 0;
  // Delivers one text reply; the platform's answer (or the stub's own).
  virtual async::Task<types::Json> send_im_reply(const OutgoingReply& reply) = 0;
  // "wecom", "feishu" or "dingtalk".
  virtual std::string_view provider_name() const = 0;
};

// The value of the first header named `name` (ASCII case folded), or none.
std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name);

// Whole seconds since the Unix epoch; 0 before it.
int64_t unix_now_secs();

// The checks the adapters' signature steps share.
//
// Equal length and bytes, comparing every byte whatever differs.
bool constant_time_equals(std::string_view a, std::string_view b);
// A signed 64-bit decimal: an optional "+" or "-", then digits only.
std::optional<int64_t> parse_signed_decimal(std::string_view text);
// |a - b| <= limit, without overflow for any two values.
bool within_window(int64_t a, int64_t b, uint64_t limit);

}  // namespace kestrune::im_gateway
