// An access token kept alive across replies: the pattern the platforms' API
// sinks share. A token is fetched on first use and again when 60 s or less
// of its lifetime remain (or it has expired); callers arriving while a fetch
// runs wait for it (an asynchronous mutex) and reuse its token. A failed
// fetch leaves whatever was cached, and the next call tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/mutex.h"
#include "types/time.h"

namespace kestrune::im_gateway {

struct FetchedToken {
  std::string token;
  int64_t lifetime_secs = 0;
};

class AccessTokenCache {
 public:
  // Throws the platform's ImError.
  using Fetch = std::function<async::Task<FetchedToken>()>;
  using Now = std::function<types::Timestamp()>;
  static constexpr std::chrono::seconds kRefreshMargin{60};

  explicit AccessTokenCache(Fetch fetch, Now now = &types::Timestamp::now);

  // A token with more than the margin of its lifetime left. The time is read
  // before waiting for the lock, so a fetched token's lifetime counts from
  // the start of the call. A lifetime that puts the expiry (or the expiry
  // less the margin) outside the representable instants fails as
  // ImError::transport and caches nothing.
  async::Task<std::string> token();

 private:
  struct Cached {
    std::string token;
    types::Timestamp expires_at;
  };
  Fetch fetch_;
  Now now_;
  async::Mutex mu_;
  std::optional<Cached> cached_;  // guarded by mu_
};

}  // namespace kestrune::im_gateway
