/*
 * Tests the per-session turn slot. try_begin_turn claims at most one slot per session id in a
 * shared InFlightTurns map. The TurnSlot guard it returns keeps the map entry until its last
 * holder is destroyed, and cancel flips the slot's token along with every child of that token. The
 * route test drives the status and cancel endpoints through the API router against an in-memory
 * session store, including the unknown-session and storage-failure paths.
 */
#include "api/services/turn_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/routes.h"
#include "api/routes/sessions.h"
#include "api_fixture.h"

using namespace kestrune;
using testing_web::make_request;
using testing_web::run;

TEST(TurnSlots, OneTurnPerSession) {
  auto turns = std::make_shared<api::InFlightTurns>();
  auto a = api::try_begin_turn(turns, "s1");
  ASSERT_TRUE(a);
  // A second claim for a session that already holds a slot returns an empty optional instead of
  // waiting.
  EXPECT_FALSE(api::try_begin_turn(turns, "s1"));
  auto b = api::try_begin_turn(turns, "s2");  // another session is independent
  ASSERT_TRUE(b);
  EXPECT_EQ(turns->size(), 2u);

  // Moving the guard keeps the entry; only the last holder releases it.
  api::TurnSlot moved = std::move(*a);
  // Resetting the moved-from optional must not free the entry, because the live guard now sits in
  // moved.
  a.reset();
  EXPECT_TRUE(turns->is_in_flight("s1"));
  { api::TurnSlot gone = std::move(moved); }
  EXPECT_FALSE(turns->is_in_flight("s1"));
  EXPECT_TRUE(turns->is_in_flight("s2"));
  // The returned optional is a temporary, so its slot is released at the end of this statement, as
  // the next check shows.
  EXPECT_TRUE(api::try_begin_turn(turns, "s1"));  // claimed and dropped at once
  EXPECT_FALSE(turns->is_in_flight("s1"));
}

TEST(TurnSlots, CancellingTheMapEntryCancelsTheTurnsToken) {
  auto turns = std::make_shared<api::InFlightTurns>();
  auto slot = api::try_begin_turn(turns, "s1");
  ASSERT_TRUE(slot);
  auto run_token = slot->token().child();  // what the agent run gets
  // cancel reports whether an entry exists for the id, so a session that was never claimed returns
  // false.
  EXPECT_FALSE(turns->cancel("other"));
  EXPECT_TRUE(turns->cancel("s1"));
  EXPECT_TRUE(slot->token().is_cancelled());
  EXPECT_TRUE(run_token.is_cancelled());
  // Cancel stays true on repeat because only dropping the slot removes the entry.
  EXPECT_TRUE(turns->cancel("s1"));  // the entry stays until the slot goes
  slot.reset();
  EXPECT_FALSE(turns->cancel("s1"));
}

TEST(TurnSlots, RacingClaimsGetExactlyOneSlot) {
  auto turns = std::make_shared<api::InFlightTurns>();
  std::atomic<int> won{0};
  std::atomic<bool> go{false};
  std::vector<std::optional<api::TurnSlot>> slots(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      slots[i] = api::try_begin_turn(turns, "same");
      if (slots[i]) ++won;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // Exactly one of the eight concurrent claims on the same id may win, and the winning slot stays
  // held in slots until the vector is destroyed.
  EXPECT_EQ(won.load(), 1);
}

TEST(TurnRoutes, StatusAndCancel) {
  auto sessions = std::make_shared<testing_api::MemorySessions>();
  storage::SessionRecord archived;
  archived.id = "s1";
  archived.user_id = "owner";
  archived.status = storage::SessionStatus::Archived;
  sessions->put(archived);
  api::AppState st = testing_api::test_state(sessions);
  testing_web::LogCapture logs("error");
  web::Router router = api::build_api_router(st);
  auto call = [&](const char* method, std::string target) { return run(router.handle(make_request(method, target))); };

  // An archived session still gets a status answer rather than an error, and the answer reflects
  // only the in-flight map.
  EXPECT_EQ(call("GET", "/v1/sessions/s1/status").body, R"({"in_flight":false})");
  auto slot = api::try_begin_turn(st.in_flight_turns, "s1");
  EXPECT_EQ(call("GET", "/v1/sessions/s1/status").body, R"({"in_flight":true})");
  EXPECT_EQ(call("POST", "/v1/sessions/s1/cancel").body, R"({"cancelled":true})");
  EXPECT_EQ(call("POST", "/v1/sessions/s1/cancel").body, R"({"cancelled":true})");
  EXPECT_TRUE(slot->token().is_cancelled());
  slot.reset();
  EXPECT_EQ(call("GET", "/v1/sessions/s1/status").body, R"({"in_flight":false})");
  EXPECT_EQ(call("POST", "/v1/sessions/s1/cancel").body, R"({"cancelled":false})");

  auto unknown = call("GET", "/v1/sessions/nope/status");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"code":"not_found","message":"not found"})");
  // Unlike status, cancel on an unknown session answers cancelled false instead of a 404.
  EXPECT_EQ(call("POST", "/v1/sessions/nope/cancel").body, R"({"cancelled":false})");

  // From here every store call fails. Status maps the failure to a 500 with a fixed message and
  // one logged error, and the inner error text is not sent.
  sessions->fail_with(storage::StorageError::invalid_argument("boom"));
  auto failed = call("GET", "/v1/sessions/s1/status");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"code":"storage_error","message":"storage failure"})");
  EXPECT_EQ(logs.count("storage error in api"), 1u);
}
