/*
 * Implements the sharded in-memory token store: each server id hashes to one of a fixed number of
 * shards. get copies a bundle out under that shard's shared lock, and put replaces it under the
 * exclusive lock. Neither coroutine suspends while a lock is held.
 */
#include "mcp/oauth_token_store.h"

#include <functional>
#include <mutex>

namespace kestrune::mcp {

InMemoryOAuthTokenStore::Shard& InMemoryOAuthTokenStore::shard_of(const std::string& id) {
  return shards_[std::hash<std::string>{}(id) % shards_.size()];
}

asio::awaitable<std::optional<OAuthTokenBundle>> InMemoryOAuthTokenStore::get(std::string server_id) {
  Shard& s = shard_of(server_id);
  std::optional<OAuthTokenBundle> out;
  {
    std::shared_lock lk(s.mu);
    auto it = s.bundles.find(server_id);
    if (it != s.bundles.end()) out = it->second;
  }
  co_return out;
}

asio::awaitable<void> InMemoryOAuthTokenStore::put(std::string server_id, OAuthTokenBundle bundle) {
  Shard& s = shard_of(server_id);
  std::unique_lock lk(s.mu);
  s.bundles.insert_or_assign(std::move(server_id), std::move(bundle));
  co_return;
}

std::shared_ptr<OAuthTokenStore> new_in_memory_oauth_token_store() {
  return std::make_shared<InMemoryOAuthTokenStore>();
}

}  // namespace kestrune::mcp
