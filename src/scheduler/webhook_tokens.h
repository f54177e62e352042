// Tokens that open the public scheduler webhook, one route each.
//
// A token is a random version-4 UUID written as 32 lower-case hex digits.
// The store keeps only its SHA-256 digest (`token`) and a display prefix of
// its first 12 characters (`token_prefix`); the plaintext leaves the store
// once, in the answer to its creation. Verification compares digests.
//
// SqliteWebhookTokenStore is stateless over the store's pool: share one
// instance between any number of tasks. Every statement runs on its own in
// autocommit mode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::scheduler {

// SHA-256 of the token's bytes as 64 lower-case hex digits.
std::string hash_webhook_token(std::string_view token);
// The first 12 Unicode scalar values of the token (the whole token when
// shorter; each ill-formed byte counts as one).
std::string webhook_token_prefix(std::string_view token);

struct WebhookTokenRecord {
  std::string token;  // the plaintext at creation, the display prefix in listings
  std::string route_id;
  types::Timestamp created_at;
  std::optional<types::Timestamp> last_used_at;
  bool operator==(const WebhookTokenRecord&) const = default;
};

class WebhookTokenError : public types::Error {
 public:
  enum class Kind {
    NotFound,         // "not found: <value given to revoke>"
    InvalidArgument,  // "invalid argument: route_id required"
    Backend,          // "backend: <database text>"
  };
  WebhookTokenError(Kind kind, std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
  std::string message_;
};

class WebhookTokenStore {
 public:
  virtual ~WebhookTokenStore() = default;
  // Issues a token for the route; the record carries the plaintext.
  // InvalidArgument for an empty route id (not trimmed).
  virtual boost::asio::awaitable<WebhookTokenRecord> create(std::string route_id) = 0;
  // Newest first, with display prefixes; the limit is clamped to 1..1000.
  virtual boost::asio::awaitable<std::vector<WebhookTokenRecord>> list(int64_t limit) = 0;
  // Deletes every row matching the value as display prefix, as plaintext
  // token (through its digest) or as stored value. NotFound when none.
  virtual boost::asio::awaitable<void> revoke(std::string token_or_prefix) = 0;
};

class WebhookTokenVerifier {
 public:
  virtual ~WebhookTokenVerifier() = default;
  // True when the token's digest is stored for exactly this route (then
  // `last_used_at` is stamped; a failure to stamp is only a WARN line).
  // Throws WebhookTokenError Backend when the lookup fails.
  virtual boost::asio::awaitable<bool> verify(std::string token, std::string route_id) = 0;
};

// Fills the span with random bytes or throws.
using RandomSource = std::function<void(std::span<uint8_t>)>;
// The operating system's source (getrandom); throws std::system_error.
void system_random(std::span<uint8_t> out);

class SqliteWebhookTokenStore final : public WebhookTokenStore, public WebhookTokenVerifier {
 public:
  explicit SqliteWebhookTokenStore(storage::StorePool pool, RandomSource random = system_random);

  boost::asio::awaitable<WebhookTokenRecord> create(std::string route_id) override;
  boost::asio::awaitable<std::vector<WebhookTokenRecord>> list(int64_t limit) override;
  boost::asio::awaitable<void> revoke(std::string token_or_prefix) override;
  boost::asio::awaitable<bool> verify(std::string token, std::string route_id) override;

 private:
  storage::StorePool pool_;
  RandomSource random_;
};

// Start-up pass: replaces every token still stored in clear (a `token` that
// is not 64 characters long) by its digest and prefix, one statement per
// row, and returns how many statements ran. Throws WebhookTokenError Backend
// at the first failure; rows already rewritten stay rewritten. Idempotent.
boost::asio::awaitable<uint64_t> hash_clear_webhook_tokens(storage::StorePool pool);

}  // namespace kestrune::scheduler
