/*
 * Exercises owner authentication: Basic credential checking, constant-time comparison, a failure
 * throttle whose delay grows within a window, a per-address failure budget that answers with a
 * wait, and the require_owner_auth layer that joins them on a router. Time moves only when a test
 * advances ManualClock. The layer's sleeper records each requested delay instead of waiting.
 * Because of both, every delay and every window edge can be checked to the millisecond.
 */
#include "web/auth.h"

#include <gtest/gtest.h>

#include <chrono>

#include "types/base64.h"
#include "web/router.h"
#include "web_fixture.h"

using namespace kestrune;
using namespace std::chrono_literals;
using testing_web::header;
using testing_web::make_request;
using testing_web::run;

namespace {

std::string b64(std::string_view s) {
  return types::encode_base64(s, types::Base64Alphabet::Standard, types::Base64Padding::Canonical);
}

// A clock the test moves by hand.
struct ManualClock {
  // The time point sits behind a shared pointer, so every function from fn() and every advance()
  // read and move one value. Each clock function copies the pointer, so it stays valid after the
  // ManualClock is gone.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
  web::AuthFailureThrottle::Clock fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void advance(std::chrono::milliseconds d) const { *now += d; }
};

}  // namespace

// A null failure means the credential must yield the username; otherwise OwnerAuthError's message
// names the stage that refused it. The password holds a colon, so only the first colon splits user
// from password. A credential of white space alone fails at that split, not as missing.
TEST(BasicOwnerAuth, VerifiesCredentials) {
  web::BasicOwnerAuth auth("owner", "pa:ss");
  struct Case {
    const char* name;
    std::string credential;
    const char* failure;  // nullptr: accepted
  };
  const Case cases[] = {
      {"exact", b64("owner:pa:ss"), nullptr},
      {"password holds a colon", b64("owner:pa:ss"), nullptr},
      {"surrounding white space trimmed", " \t" + b64("owner:pa:ss") + "\xE2\x80\x83", nullptr},
      {"empty", "", "missing credential"},
      {"only white space", "   ", "credential missing ':'"},
      {"padding missing", "b3duZXI6cGE6c3M", "malformed Basic credential"},
      {"non-canonical trailing bits", "b3yqUYZ0kZN1p9J=", "malformed Basic credential"},
      {"url alphabet", "-_-_", "malformed Basic credential"},
      {"not UTF-8", b64("owner:\xff"), "non-utf8 credential"},
      {"no colon", b64("ownerpass"), "credential missing ':'"},
      {"user prefix", b64("owne:pa:ss"), "username or password mismatch"},
      {"user one longer", b64("owners:pa:ss"), "username or password mismatch"},
      {"wrong password", b64("owner:pa:sS"), "username or password mismatch"},
      {"case differs", b64("Owner:pa:ss"), "username or password mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.failure) {
      EXPECT_EQ(auth.verify(c.credential), "owner");
      continue;
    }
    try {
      auth.verify(c.credential);
      ADD_FAILURE() << "accepted";
    } catch (const web::OwnerAuthError& e) {
      EXPECT_STREQ(e.what(), c.failure);
    }
  }
}

TEST(BasicOwnerAuth, DebugFormHidesThePassword) {
  web::BasicOwnerAuth auth("owner", "hunter2");
  EXPECT_EQ(auth.debug().find("hunter2"), std::string::npos);
  EXPECT_NE(auth.debug().find("\"owner\""), std::string::npos);
}

TEST(ConstantTimeEquals, ComparesWholeStrings) {
  EXPECT_TRUE(web::constant_time_equals("", ""));
  EXPECT_TRUE(web::constant_time_equals("abc", "abc"));
  EXPECT_FALSE(web::constant_time_equals("abc", "abd"));
  EXPECT_FALSE(web::constant_time_equals("abc", "ab"));
  EXPECT_FALSE(web::constant_time_equals("ab", "abc"));
  // A zero byte past the shorter end must not make the lengths equal.
  EXPECT_FALSE(web::constant_time_equals(std::string_view("ab\0", 3), "ab"));
}

// Worked from the table: five failures are free and each later one adds 200 ms. The sixth waits
// 200 ms, the tenth 1000 ms and the twentieth 3000 ms. The twenty-first would be 3200 ms and is
// held at the 3000 ms cap.
TEST(AuthFailureThrottle, DelaysGrowWithinAWindow) {
  ManualClock clock;
  web::AuthFailureThrottle throttle(clock.fn());
  std::vector<long> delays;
  for (int i = 1; i <= 21; ++i) delays.push_back(throttle.record_failure().count());
  const std::vector<long> expected{0,    0,    0,    0,    0,    200,  400,  600,  800,  1000, 1200,
                                   1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800, 3000, 3000};
  EXPECT_EQ(delays, expected);
}

// The window counts from its first failure and includes its end. A new window restarts the five
// free failures.
TEST(AuthFailureThrottle, WindowBoundary) {
  ManualClock clock;
  web::AuthFailureThrottle throttle(clock.fn());
  for (int i = 0; i < 5; ++i) throttle.record_failure();
  clock.advance(60000ms);  // exactly 60 s: still the same window
  EXPECT_EQ(throttle.record_failure(), 200ms);
  clock.advance(60001ms);                     // more than 60 s after the window's start
  EXPECT_EQ(throttle.record_failure(), 0ms);  // a new window, count 1
  for (int i = 0; i < 4; ++i) throttle.record_failure();
  EXPECT_EQ(throttle.record_failure(), 200ms);
}

namespace {

// Puts one route behind require_owner_auth for owner "owner" and password "pw". The test shares
// this clock and throttle. slept lists every delay the layer passed to the sleeper, which returns
// at once.
struct AuthHarness {
  ManualClock clock;
  // Initialized from clock, which must stay declared before this member, since members are
  // initialized in declaration order.
  std::shared_ptr<web::AuthFailureThrottle> throttle = std::make_shared<web::AuthFailureThrottle>(clock.fn());
  std::shared_ptr<std::vector<std::chrono::milliseconds>> slept =
      std::make_shared<std::vector<std::chrono::milliseconds>>();
  web::Router router;

  AuthHarness() {
    auto slept_ = slept;
    // Captures its own copy of the pointer, so the sleeper held by the router and the test share
    // one vector.
    web::Sleeper sleeper = [slept_](std::chrono::milliseconds d) -> async::Task<void> { return record(slept_, d); };
    router.route("/v1/x", web::MethodRouter().get([](web::Request r) { return echo_owner(std::move(r)); }));
    router.route_layer(
        web::require_owner_auth(std::make_shared<web::BasicOwnerAuth>("owner", "pw"), throttle, sleeper));
  }

  static async::Task<void> record(std::shared_ptr<std::vector<std::chrono::milliseconds>> slept,
                                  std::chrono::milliseconds d) {
    slept->push_back(d);
    co_return;
  }
  static async::Task<web::Response> echo_owner(web::Request r) {
    co_return web::Response::text(200, r.authenticated_owner.value_or("<none>"));
  }

  web::Response get(std::vector<std::pair<std::string, std::string>> headers) {
    return run(router.handle(make_request("GET", "/v1/x", std::move(headers))));
  }
};

}  // namespace

// The scheme word is not checked, and only the first Authorization header is read. Every refusal
// looks the same: 401, the Basic challenge, an empty body and no content type.
TEST(RequireOwnerAuth, AnySchemeWordBeforeAValidCredential) {
  AuthHarness h;
  const std::string good = b64("owner:pw");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  };
  const Case cases[] = {
      {"Basic", {{"Authorization", "Basic " + good}}, true},
      {"Bearer", {{"Authorization", "Bearer " + good}}, true},
      {"no scheme word", {{"Authorization", good}}, true},
      {"only the first header counts", {{"Authorization", "Basic bad"}, {"Authorization", "Basic " + good}}, false},
      {"no header", {}, false},
      {"control byte in the value", {{"Authorization", "Basic " + good + "\x01"}}, false},
      {"non-ASCII in the value", {{"Authorization", "Basic\xC2\xA0" + good}}, false},
      {"wrong password", {{"Authorization", "Basic " + b64("owner:pW")}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Response r = h.get(c.headers);
    if (c.passes) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "owner");
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(header(r, "www-authenticate"), "Basic realm=\"kestrune\"");
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.headers.contains("content-type"));
    }
  }
}

// slept stays empty after the five free failures, so a zero delay never reaches the sleeper. The
// success in between resets nothing, so the next failure is the sixth and sleeps 200 ms. Failures
// 6 to 20 give 15 entries, ending at the cap.
TEST(RequireOwnerAuth, FailuresAreThrottledAndSuccessesResetNothing) {
  AuthHarness h;
  const std::vector<std::pair<std::string, std::string>> bad{{"Authorization", "Basic " + b64("owner:no")}};
  const std::vector<std::pair<std::string, std::string>> good{{"Authorization", "Basic " + b64("owner:pw")}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(h.get(bad).status, 401);
  EXPECT_TRUE(h.slept->empty());
  EXPECT_EQ(h.get(good).status, 200);  // a success in between
  EXPECT_EQ(h.get(bad).status, 401);   // the sixth failure
  ASSERT_EQ(h.slept->size(), 1u);
  EXPECT_EQ(h.slept->back(), 200ms);
  for (int i = 7; i <= 20; ++i) h.get(bad);
  EXPECT_EQ(h.slept->back(), 3000ms);
  EXPECT_EQ(h.get(good).status, 200);  // successes are never delayed
  EXPECT_EQ(h.slept->size(), 15u);
}

// begin_attempt returns no value when the address may try; otherwise it returns the time left in
// the window its first failure opened. Traced: the first failure at t=0 and nine more at 20 s
// leave 40 s. At 59.5 s the 0.5 s left rounds up to 1 s. At exactly 60 s it is still 1 s, and 1 ms
// later a new window opens.
TEST(AuthFailureBudget, TenFailuresPerAddressThenWaitForTheWindow) {
  ManualClock clock;
  web::AuthFailureBudget budget(clock.fn());
  auto fail = [&](const std::string& address) {
    ASSERT_FALSE(budget.begin_attempt(address).has_value()) << address;
    budget.end_attempt(address, true);
  };
  fail("10.0.0.1");
  clock.advance(20000ms);  // the window opened with the first failure
  for (int i = 2; i <= 10; ++i) fail("10.0.0.1");
  EXPECT_EQ(budget.begin_attempt("10.0.0.1"), std::chrono::seconds(40));
  clock.advance(39500ms);
  EXPECT_EQ(budget.begin_attempt("10.0.0.1"), std::chrono::seconds(1));  // rounded up, never 0
  // Another address has a budget of its own.
  EXPECT_FALSE(budget.begin_attempt("10.0.0.2").has_value());
  budget.end_attempt("10.0.0.2", false);
  clock.advance(500ms);  // exactly 60 s: the window has not passed yet
  EXPECT_EQ(budget.begin_attempt("10.0.0.1"), std::chrono::seconds(1));
  clock.advance(1ms);
  fail("10.0.0.1");  // a new window, one failure
  for (int i = 2; i <= 10; ++i) fail("10.0.0.1");
  EXPECT_TRUE(budget.begin_attempt("10.0.0.1").has_value());
}

// Begun attempts count before they end, so ten in flight make the eleventh wait 1 s. Ending them
// as successes frees the budget and drops the address.
TEST(AuthFailureBudget, ChecksInProgressHoldTheirAttemptAndSuccessesGiveItBack) {
  ManualClock clock;
  web::AuthFailureBudget budget(clock.fn());
  // Ten parallel checks from one address take the whole budget at once.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(budget.begin_attempt("10.0.0.1").has_value());
  EXPECT_EQ(budget.begin_attempt("10.0.0.1"), std::chrono::seconds(1));
  for (int i = 0; i < 10; ++i) budget.end_attempt("10.0.0.1", false);
  // Successes cost nothing and leave nothing behind.
  EXPECT_EQ(budget.tracked(), 0u);
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(budget.begin_attempt("10.0.0.1").has_value());
    budget.end_attempt("10.0.0.1", false);
  }
  // Addresses whose window has passed are forgotten as new ones come.
  for (int i = 0; i < 300; ++i) {
    const std::string address = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_FALSE(budget.begin_attempt(address).has_value());
    budget.end_attempt(address, true);
  }
  EXPECT_EQ(budget.tracked(), 300u);
  clock.advance(61000ms);
  ASSERT_FALSE(budget.begin_attempt("10.2.0.1").has_value());
  budget.end_attempt("10.2.0.1", true);
  EXPECT_EQ(budget.tracked(), 1u);
}

// The ten guesses fall at t=0, so 15 s later the 60 s window has 45 s left, which shows in
// Retry-After and the body. A request without a credential is not refused by the budget, and
// another address is unaffected. After 45001 ms more, 60001 ms after the guesses, the window is
// past.
TEST(RequireOwnerAuth, AnAddressThatFailedTooOftenGets429WhateverItSends) {
  AuthHarness h;
  auto budget = std::make_shared<web::AuthFailureBudget>(h.clock.fn());
  web::Router router;
  router.route("/v1/x", web::MethodRouter().get([](web::Request r) { return AuthHarness::echo_owner(std::move(r)); }));
  // This sleeper returns at once, so throttle delays cost nothing here; the budget runs on the
  // harness's clock.
  router.route_layer(web::require_owner_auth(
      std::make_shared<web::BasicOwnerAuth>("owner", "pw"), h.throttle,
      [](std::chrono::milliseconds) -> async::Task<void> { co_return; }, budget));
  auto get = [&](const std::string& peer, std::optional<std::string> password) {
    auto request = make_request("GET", "/v1/x");
    if (password) request.headers.add("Authorization", "Basic " + b64("owner:" + *password));
    request.peer_address = peer;
    return run(router.handle(std::move(request)));
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get("10.0.0.1", "guess" + std::to_string(i)).status, 401);
  h.clock.advance(15000ms);
  // Even the right password is not checked now: a 429 tells nothing.
  auto limited = get("10.0.0.1", "pw");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(header(limited, "retry-after"), "45");
  EXPECT_NE(limited.body.find("retry after 45 seconds"), std::string::npos) << limited.body;
  // No credential is no guess: the usual challenge.
  EXPECT_EQ(get("10.0.0.1", std::nullopt).status, 401);
  EXPECT_EQ(get("10.0.0.2", "pw").status, 200);
  h.clock.advance(45001ms);
  EXPECT_EQ(get("10.0.0.1", "pw").status, 200);
}
