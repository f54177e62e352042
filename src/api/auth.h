// Owner authentication: HTTP Basic credentials checked against the owner's
// configured user name and password, the layer that applies the check, and
// the process-wide throttle that slows down repeated failures.
//
// The layer accepts any scheme word before the credential ("Basic", "Bearer",
// ...): only the credential after the first space is verified. Every failure
// answers the same 401 (Basic challenge, empty body) after the throttle's
// delay; the reason is neither sent nor logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "api/router.h"
#include "async/awaitable.h"
#include "types/error.h"

namespace kestrune::api {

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

// The owner's credential checker; AppState holds an optional shared handle.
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

// The owner-authentication layer over the process-wide throttle. On success
// the request carries the owner's name in `authenticated_owner`.
Layer require_owner_auth(std::shared_ptr<OwnerAuth> auth);
Layer require_owner_auth(std::shared_ptr<OwnerAuth> auth, std::shared_ptr<AuthFailureThrottle> throttle, Sleeper sleep);

}  // namespace kestrune::api
