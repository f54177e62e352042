// Owner authentication: HTTP Basic credentials checked against the owner's
// configured user name and password, the layer that applies the check, and
// the process-wide throttle that slows down repeated failures.
//
// The layer accepts any scheme word before the credential ("Basic", "Bearer",
// ...): only the credential after the first space is verified. Every failure
// answers the same 401 (Basic challenge, empty body) after the throttle's
// delay; the reason is neither sent nor logged. While a refusal waits out
// its delay its connection yields its place (YieldedPlace): at the server's
// connection cap it may be closed for a new one. A client address that has
// failed too often in the last minute gets 429 for any credential it sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/awaitable.h"
#include "types/error.h"
#include "web/http_types.h"
#include "web/router.h"

namespace kestrune::web {

// Display texts: "missing credential" (Missing), or the reason (Invalid):
// "malformed Basic credential", "non-utf8 credential", "credential missing
// ':'", "username or password mismatch".
class OwnerAuthError : public types::Error {
 public:
  enum class Kind { Missing, Invalid };
  static OwnerAuthError missing();
  static OwnerAuthError invalid(std::string reason);
  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  OwnerAuthError(Kind kind, std::string display);
  Kind kind_;
};

// The owner's credential checker; its holder (the API's AppState) keeps a
// shared handle.
// Implementations are immutable and shared by every request.
class OwnerAuth {
 public:
  virtual ~OwnerAuth() = default;
  virtual std::string debug() const = 0;
  // `credential` is the text after the scheme word (base64 of "user:pass").
  // Yields the owner's user name or throws OwnerAuthError.
  virtual async::Task<std::string> verify_basic_credentials(std::string credential) = 0;
};

class BasicOwnerAuth final : public OwnerAuth {
 public:
  // REQUIRES: both non-empty.
  BasicOwnerAuth(std::string username, std::string password);
  // BasicOwnerAuth { username: "...", password: "<redacted>" }
  std::string debug() const override;
  async::Task<std::string> verify_basic_credentials(std::string credential) override;
  // The check itself, for callers outside a coroutine.
  std::string verify(std::string_view credential) const;

 private:
  std::string username_;
  std::string password_;
};

// Compares in time that depends only on the two lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

// Counts failed checks per 60-second window: the first five of a window
// answer at once, the n-th after (n - 5) x 200 ms, at most 3 s. Successes
// change nothing. Thread-safe; the lock is held only to update the count.
class AuthFailureThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AuthFailureThrottle(Clock clock = &std::chrono::steady_clock::now);

  // Counts one failure and gives the delay before its answer.
  std::chrono::milliseconds record_failure();

  // The one throttle every layer of the process shares.
  static std::shared_ptr<AuthFailureThrottle> global();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_;  // guarded by mutex_
  uint32_t failures_ = 0;                               // guarded by mutex_
};

// Waits for a delay; the product's sleeper is a timer on the caller's
// executor, tests inject their own.
using Sleeper = std::function<async::Task<void>(std::chrono::milliseconds)>;
Sleeper timer_sleeper();

// 401, WWW-Authenticate: Basic realm="kestrune", empty body.
Response unauthorized_basic_response();

// Failed checks per client address (Request::peer_address): at most
// `attempts` (10) in a window of `window` (60 s) that opens with the
// address's first failure. While an address has used them up, every request
// of it that carries a credential is answered 429 with Retry-After, the whole
// seconds left of its window, without the credential being checked. A check
// in progress holds one attempt until it ends, so parallel connections from
// one address share the budget exactly. Requests without a credential are
// no attempt. Thread-safe; addresses whose window has passed are forgotten.
class AuthFailureBudget {
 public:
  using Clock = AuthFailureThrottle::Clock;
  explicit AuthFailureBudget(Clock clock = &std::chrono::steady_clock::now, uint32_t attempts = 10,
                             std::chrono::seconds window = std::chrono::seconds(60));
  AuthFailureBudget(const AuthFailureBudget&) = delete;
  AuthFailureBudget& operator=(const AuthFailureBudget&) = delete;

  // Takes one attempt for `address`: nothing when granted (end it with
  // end_attempt), else how long the address must wait.
  std::optional<std::chrono::seconds> begin_attempt(const std::string& address);
  // Ends a granted attempt: a failure counts in the address's window, a
  // success (or an abandoned check) gives the attempt back.
  void end_attempt(const std::string& address, bool failed);

  // Addresses currently remembered (tests).
  size_t tracked() const;

  // The one budget every layer of the process shares.
  static std::shared_ptr<AuthFailureBudget> global();

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start{};
    uint32_t failures = 0;
    uint32_t pending = 0;
  };
  bool window_passed(const Entry& e, std::chrono::steady_clock::time_point now) const;
  void forget_passed(std::chrono::steady_clock::time_point now);

  Clock clock_;
  const uint32_t attempts_;
  const std::chrono::seconds window_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
  // Passed windows are swept when the table has doubled or a window has
  // gone by since the last sweep.
  size_t sweep_at_ = 256;                            // guarded by mutex_
  std::chrono::steady_clock::time_point last_sweep_;  // guarded by mutex_
};

// 429, Retry-After: the whole seconds, a plain-text reason.
Response too_many_attempts_response(std::chrono::seconds retry_after);

// The owner-authentication layer over the process-wide throttle and
// per-address budget. On success the request carries the owner's name in
// `authenticated_owner`. Without a budget (null) addresses are not limited.
Layer require_owner_auth(std::shared_ptr<OwnerAuth> auth);
Layer require_owner_auth(std::shared_ptr<OwnerAuth> auth, std::shared_ptr<AuthFailureThrottle> throttle, Sleeper sleep,
                         std::shared_ptr<AuthFailureBudget> budget = nullptr);

// Puts owner authentication over every route registered on `routes` so
// far: the layer (Router::route_layer), applied to a request's head before
// its body is read (Router::check_before_body).
void guard_with_owner_auth(Router& routes, std::shared_ptr<OwnerAuth> auth);

}  // namespace kestrune::web
