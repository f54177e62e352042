// The OAuth tokens obtained for remote MCP servers, one bundle per server
// id. The store is an interface; InMemoryOAuthTokenStore keeps the bundles
// in this process only and writes nothing anywhere.
//
// Secrets: a bundle holds bearer tokens. Nothing here logs or renders one,
// and callers must not either.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "async/awaitable.h"
#include "types/time.h"

namespace kestrune::mcp {

struct OAuthTokenBundle {
  std::string access_token;
  std::optional<std::string> refresh_token;  // when the token endpoint returned one
  std::optional<types::Timestamp> expires_at;  // when the token endpoint gave a lifetime
  bool operator==(const OAuthTokenBundle&) const = default;
};

// Shared as std::shared_ptr<OAuthTokenStore>; both operations may be called
// from any task at once. A failing put throws an error whose display text
// the caller reports.
class OAuthTokenStore {
 public:
  virtual ~OAuthTokenStore() = default;
  // A copy of the bundle stored under exactly `server_id`, or nothing.
  virtual asio::awaitable<std::optional<OAuthTokenBundle>> get(std::string server_id) = 0;
  // Stores a copy, replacing any bundle under that id.
  virtual asio::awaitable<void> put(std::string server_id, OAuthTokenBundle bundle) = 0;
};

// Ids compared byte for byte. The map is split into shards, each under its
// own reader-writer lock: lookups run in parallel, and a write excludes
// others only from the shard holding its key. No lock is held across a
// suspension. put never fails.
class InMemoryOAuthTokenStore final : public OAuthTokenStore {
 public:
  asio::awaitable<std::optional<OAuthTokenBundle>> get(std::string server_id) override;
  asio::awaitable<void> put(std::string server_id, OAuthTokenBundle bundle) override;

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, OAuthTokenBundle> bundles;  // guarded by mu
  };
  Shard& shard_of(const std::string& id);
  std::array<Shard, 16> shards_;
};

std::shared_ptr<OAuthTokenStore> new_in_memory_oauth_token_store();

}  // namespace kestrune::mcp
