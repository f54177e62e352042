/*
 * Implements AccessTokenCache::token. A cached token is reused while its expiry less the margin is
 * still ahead; otherwise a new one is fetched under the lock and cached.
 */
#include "im_gateway/token_cache.h"

#include <limits>

#include "im_gateway/im_error.h"

namespace kestrune::im_gateway {

AccessTokenCache::AccessTokenCache(Fetch fetch, Now now) : fetch_(std::move(fetch)), now_(std::move(now)) {}

namespace {

std::optional<types::Timestamp> add_seconds(const types::Timestamp& t, int64_t secs) {
  const int64_t base = t.unix_seconds();
  // Both directions are checked before adding, so a huge lifetime yields none instead of signed
  // overflow.
  if (secs > 0 && base > std::numeric_limits<int64_t>::max() - secs) return std::nullopt;
  if (secs < 0 && base < std::numeric_limits<int64_t>::min() - secs) return std::nullopt;
  return types::Timestamp::from_unix(base + secs, t.subsec_nanos());
}

}  // namespace

async::Task<std::string> AccessTokenCache::token() {
  const types::Timestamp now = now_();
  async::MutexGuard held = co_await mu_.lock();
  if (cached_) {
    auto fresh_until = add_seconds(cached_->expires_at, -kRefreshMargin.count());
    // The test is strictly later: a token fetched at t=1000 with lifetime 7200 expires at 8200 and
    // is reused through t=8139. At 8140 it is fetched again.
    if (fresh_until && *fresh_until > now) co_return cached_->token;
  }
  FetchedToken fetched = co_await fetch_();
  auto expires_at = add_seconds(now, fetched.lifetime_secs);
  if (!expires_at || !add_seconds(*expires_at, -kRefreshMargin.count())) {
    throw ImError::transport("token lifetime out of range: " + std::to_string(fetched.lifetime_secs) + " s");
  }
  cached_ = Cached{fetched.token, *expires_at};
  co_return std::move(fetched.token);
}

}  // namespace kestrune::im_gateway
