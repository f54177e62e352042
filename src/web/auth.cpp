/*
 * Implements the owner-authentication middleware. A request's Authorization credential first
 * passes the per-address budget and then the OwnerAuth check. On failure it gets the global
 * throttle's delay and a 401; on success the next handler runs with the owner's name attached.
 * BasicOwnerAuth decodes base64 "user:pass" and compares both halves with constant_time_equals.
 * Each begin_attempt that is granted must be matched by exactly one end_attempt, which
 * BudgetAttempt ensures through failed() or its destructor. The throttle and the budget each read
 * their injected clock and then update their counters under their own mutex.
 */
#include "web/auth.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "types/base64.h"
#include "types/utf8.h"

namespace kestrune::web {

namespace {

constexpr auto kWindow = std::chrono::seconds(60);
constexpr uint32_t kFreeFailures = 5;
// With five free failures, 200 ms per further failure and a 3000 ms cap, the delay reaches its
// maximum at the 20th failure of a window (15 steps x 200 ms).
constexpr auto kStep = std::chrono::milliseconds(200);
constexpr auto kMaxDelay = std::chrono::milliseconds(3000);

// The credential part of an Authorization value: what follows the first
// space, or the whole value. A value with bytes outside visible ASCII (tab
// allowed) counts as missing.
std::string credential_of(const Request& request) {
  auto value = request.headers.get("authorization");
  if (!value) return {};
  for (unsigned char c : *value) {
    if ((c < 0x20 && c != '\t') || c > 0x7E) return {};
  }
  // Only the first space splits. "Basic  abc" with two spaces gives " abc", and verify trims that
  // white space before decoding.
  auto space = value->find(' ');
  if (space == std::string_view::npos) return std::string(*value);
  return std::string(value->substr(space + 1));
}

// One attempt taken from the budget; given back unless it is marked failed
// (a check that ends by an exception or cancellation costs nothing).
class BudgetAttempt {
 public:
  BudgetAttempt(std::shared_ptr<AuthFailureBudget> budget, std::string address)
      : budget_(std::move(budget)), address_(std::move(address)) {}
  BudgetAttempt(const BudgetAttempt&) = delete;
  BudgetAttempt& operator=(const BudgetAttempt&) = delete;
  // Runs on every way out of the coroutine, including exceptions and cancellation, and gives the
  // attempt back as not failed.
  ~BudgetAttempt() {
    if (budget_) budget_->end_attempt(address_, false);
  }
  void failed() {
    if (budget_) budget_->end_attempt(address_, true);
    // Reset after reporting, so the destructor does not end the same attempt a second time.
    budget_.reset();
  }

 private:
  std::shared_ptr<AuthFailureBudget> budget_;
  std::string address_;
};

async::Task<Response> owner_auth_layer(std::shared_ptr<OwnerAuth> auth, std::shared_ptr<AuthFailureThrottle> throttle,
                                       Sleeper sleep, std::shared_ptr<AuthFailureBudget> budget, Request request,
                                       Handler next) {
  std::string credential = credential_of(request);
  // Only a presented credential is an attempt at the password.
  std::optional<BudgetAttempt> attempt;
  // A request without a credential skips the budget but still reaches the check. The check throws
  // Missing, so the request still counts toward the global throttle and gets 401.
  if (budget && !credential.empty()) {
    // Refused before any check: the credential is not decoded and the throttle is not touched.
    if (auto wait = budget->begin_attempt(request.peer_address)) co_return too_many_attempts_response(*wait);
    attempt.emplace(budget, request.peer_address);
  }
  std::optional<std::string> owner;
  try {
    // Only OwnerAuthError is absorbed here. Any other exception leaves the coroutine, and the
    // attempt's destructor gives the attempt back.
    owner = co_await auth->verify_basic_credentials(std::move(credential));
  } catch (const OwnerAuthError&) {
  }
  if (!owner) {
    // The budget learns of the failure before the delay, so parallel checks from the same address
    // see it at once.
    if (attempt) attempt->failed();
    auto delay = throttle->record_failure();
    if (delay.count() > 0) {
      // The delay serves no one: the connection holds no place meanwhile.
      YieldedPlace yielded(request);
      co_await sleep(delay);
    }
    co_return unauthorized_basic_response();
  }
  // Giving the attempt back before calling next keeps a slow downstream handler from holding one
  // of the address's attempts.
  attempt.reset();
  request.authenticated_owner = std::move(*owner);
  co_return co_await next(std::move(request));
}

async::Task<void> sleep_on_timer(std::chrono::milliseconds delay) {
  // The timer runs on the awaiting coroutine's executor, so the wait suspends the coroutine
  // without blocking a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

OwnerAuthError::OwnerAuthError(Kind kind, std::string display) : types::Error(std::move(display)), kind_(kind) {}

OwnerAuthError OwnerAuthError::missing() { return OwnerAuthError(Kind::Missing, "missing credential"); }

OwnerAuthError OwnerAuthError::invalid(std::string reason) { return OwnerAuthError(Kind::Invalid, std::move(reason)); }

types::Diag OwnerAuthError::diagnostic() const {
  if (kind_ == Kind::Missing) return types::Diag::tuple("Missing");
  return types::Diag::tuple("Invalid", {types::Diag::text(display())});
}

BasicOwnerAuth::BasicOwnerAuth(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

std::string BasicOwnerAuth::debug() const {
  return "BasicOwnerAuth { username: " + types::debug_quote(username_) + ", password: <redacted> }";
}

async::Task<std::string> BasicOwnerAuth::verify_basic_credentials(std::string credential) {
  co_return verify(credential);
}

std::string BasicOwnerAuth::verify(std::string_view credential) const {
  if (credential.empty()) throw OwnerAuthError::missing();
  std::string_view trimmed = types::trim_unicode_white_space(credential);
  std::string decoded;
  if (types::decode_base64(trimmed, types::Base64Alphabet::Standard, types::Base64Padding::Canonical, decoded)) {
    throw OwnerAuthError::invalid("malformed Basic credential");
  }
  if (!types::is_valid_utf8(decoded)) throw OwnerAuthError::invalid("non-utf8 credential");
  // The first colon splits the pair, so a password may contain ':' but a user name cannot. "a:b:c"
  // gives user "a" and password "b:c".
  auto colon = decoded.find(':');
  if (colon == std::string::npos) throw OwnerAuthError::invalid("credential missing ':'");
  std::string_view user = std::string_view(decoded).substr(0, colon);
  std::string_view pass = std::string_view(decoded).substr(colon + 1);
  // Both halves are always compared and then joined with a bitwise &, so a wrong user name takes
  // the same path as a wrong password.
  bool user_ok = constant_time_equals(user, username_);
  bool pass_ok = constant_time_equals(pass, password_);
  if (!(user_ok & pass_ok)) throw OwnerAuthError::invalid("username or password mismatch");
  return username_;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The accumulator starts with the length difference and then takes every
  // position up to the longer length, so the work depends on the lengths only.
  volatile size_t acc = a.size() ^ b.size();
  // For "ab" against "abc" the accumulator starts at 1, so the result is false whatever the bytes
  // are.
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    acc = acc | static_cast<size_t>(x ^ y);
  }
  return acc == 0;
}

AuthFailureThrottle::AuthFailureThrottle(Clock clock) : clock_(std::move(clock)), window_start_(clock_()) {}

std::chrono::milliseconds AuthFailureThrottle::record_failure() {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  // The window is fixed rather than sliding. It restarts only when more than 60 s have passed
  // since its start, so a failure exactly 60 s later still counts in the old window.
  if (now - window_start_ > kWindow) {
    window_start_ = now;
    failures_ = 0;
  }
  // Saturates, so the count cannot wrap to zero and make failures free again.
  if (failures_ < UINT32_MAX) ++failures_;
  if (failures_ <= kFreeFailures) return std::chrono::milliseconds(0);
  // The 8th failure gives 3 steps, or 600 ms. The 30th gives 25 steps, capped at 15, or 3000 ms.
  uint64_t steps = failures_ - kFreeFailures;
  uint64_t max_steps = static_cast<uint64_t>(kMaxDelay / kStep);
  return kStep * std::min(steps, max_steps);
}

std::shared_ptr<AuthFailureThrottle> AuthFailureThrottle::global() {
  // A function-local static is initialized once even under concurrent first calls, and every call
  // returns a copy of the same pointer.
  static const auto throttle = std::make_shared<AuthFailureThrottle>();
  return throttle;
}

AuthFailureBudget::AuthFailureBudget(Clock clock, uint32_t attempts, std::chrono::seconds window)
    : clock_(std::move(clock)), attempts_(attempts), window_(window), last_sweep_(clock_()) {}

bool AuthFailureBudget::window_passed(const Entry& e, std::chrono::steady_clock::time_point now) const {
  // A window of exactly its length has not passed yet (as the throttle's).
  return e.failures == 0 || now - e.window_start > window_;
}

void AuthFailureBudget::forget_passed(std::chrono::steady_clock::time_point now) {
  // Sweeps only when the table has reached sweep_at_ or more than a window has gone by. Entries
  // with pending checks survive. If 300 entries remain after a sweep, the next size-triggered
  // sweep comes at 600.
  if (entries_.size() < sweep_at_ && now - last_sweep_ <= window_) return;
  std::erase_if(entries_, [&](const auto& item) {
    return item.second.pending == 0 && window_passed(item.second, now);
  });
  last_sweep_ = now;
  sweep_at_ = std::max<size_t>(256, entries_.size() * 2);
}

std::optional<std::chrono::seconds> AuthFailureBudget::begin_attempt(const std::string& address) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  forget_passed(now);
  // A new address gets a zeroed entry. Its failures of 0 count as a passed window, so its empty
  // window_start never matters.
  Entry& e = entries_[address];
  if (window_passed(e, now)) e.failures = 0;
  // Pending checks count against the limit. With 10 attempts, ten parallel checks from one address
  // fill it before any has failed.
  if (e.failures + e.pending < attempts_) {
    ++e.pending;
    return std::nullopt;
  }
  // Used up by failures: wait for the window to pass; held by checks still
  // running: a moment, until they end.
  if (e.failures < attempts_) return std::chrono::seconds(1);
  // With a 60 s window opened at t=0 and now at t=20.5 s, 39.5 s are left. That truncates to 39,
  // which is below 39.5, so the answer is 40.
  auto left = e.window_start + window_ - now;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  if (secs < left) ++secs;  // rounded up: the window has passed after it
  return std::max(secs, std::chrono::seconds(1));
}

void AuthFailureBudget::end_attempt(const std::string& address, bool failed) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  // An address that has no entry is ignored.
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.pending > 0) --e.pending;
  if (failed) {
    // A new window opens at the time of the first failure, not at begin_attempt.
    if (window_passed(e, now)) {
      e.window_start = now;
      e.failures = 0;
    }
    if (e.failures < UINT32_MAX) ++e.failures;
  }
  // Entries with nothing left to remember are erased, so successful checks do not grow the table.
  if (e.pending == 0 && e.failures == 0) entries_.erase(it);
}

size_t AuthFailureBudget::tracked() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<AuthFailureBudget> AuthFailureBudget::global() {
  static const auto budget = std::make_shared<AuthFailureBudget>();
  return budget;
}

Response too_many_attempts_response(std::chrono::seconds retry_after) {
  Response r = Response::text(429, "Too many failed authentication attempts from this address; retry after " +
                                       std::to_string(retry_after.count()) + " seconds");
  r.headers.add("retry-after", std::to_string(retry_after.count()));
  return r;
}

Sleeper timer_sleeper() { return &sleep_on_timer; }

Response unauthorized_basic_response() {
  Response r = Response::empty(401);
  r.headers.add("www-authenticate", "Basic realm=\"kestrune\"");
  return r;
}

Layer require_owner_auth(std::shared_ptr<OwnerAuth> auth) {
  return require_owner_auth(std::move(auth), AuthFailureThrottle::global(), timer_sleeper(),
                            AuthFailureBudget::global());
}

Layer require_owner_auth(std::shared_ptr<OwnerAuth> auth, std::shared_ptr<AuthFailureThrottle> throttle, Sleeper sleep,
                         std::shared_ptr<AuthFailureBudget> budget) {
  // The handles are captured by value. Each request passes copies to the coroutine, whose
  // parameters keep them alive while it is suspended.
  return [auth = std::move(auth), throttle = std::move(throttle), sleep = std::move(sleep),
          budget = std::move(budget)](Request request, Handler next) {
    return owner_auth_layer(auth, throttle, sleep, budget, std::move(request), std::move(next));
  };
}

void guard_with_owner_auth(Router& routes, std::shared_ptr<OwnerAuth> auth) {
  routes.route_layer(require_owner_auth(std::move(auth)));
  routes.check_before_body();
}

}  // namespace kestrune::web
