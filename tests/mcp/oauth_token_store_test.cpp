/*
 * Tests the in-memory OAuth token store by driving its coroutine put and get calls through an
 * async runtime. A put replaces the whole bundle stored under an id. Ids match byte for byte, with
 * no case folding or trimming. Many concurrent puts under distinct ids all stay readable
 * afterwards.
 */
#include "mcp/oauth_token_store.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.h"
#include "async/task.h"

namespace kestrune::mcp {
namespace {

// Leaves the refresh token and expiry absent unless given, so tests can compare whole bundles with
// EXPECT_EQ.
OAuthTokenBundle bundle(std::string access, std::optional<std::string> refresh = std::nullopt,
                        std::optional<types::Timestamp> expires = std::nullopt) {
  return OAuthTokenBundle{std::move(access), std::move(refresh), expires};
}

TEST(InMemoryOAuthTokenStore, StoresOneBundlePerExactId) {
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  auto store = new_in_memory_oauth_token_store();
  EXPECT_EQ(rt.run(store->get("mcp_a")), std::nullopt);

  auto expiry = types::Timestamp::from_unix(1'900'000'000);
  rt.run(store->put("mcp_a", bundle("first", "refresh-1", expiry)));
  rt.run(store->put("mcp_a", bundle("second")));
  // The second bundle whole: absent values stay absent.
  EXPECT_EQ(rt.run(store->get("mcp_a")), bundle("second"));

  // An id that differs only in case gets its own slot and leaves the lowercase entry untouched;
  // the trailing-space lookup below shows ids are not trimmed either.
  rt.run(store->put("MCP_A", bundle("upper", "r", expiry)));
  EXPECT_EQ(rt.run(store->get("mcp_a")), bundle("second"));
  EXPECT_EQ(rt.run(store->get("MCP_A")), bundle("upper", "r", expiry));
  EXPECT_EQ(rt.run(store->get("mcp_a ")), std::nullopt);
}

TEST(InMemoryOAuthTokenStore, ConcurrentWritersUnderDifferentIdsAllLand) {
  async::Runtime rt{{.worker_threads = 4, .blocking_threads = 1}};
  auto store = new_in_memory_oauth_token_store();
  rt.run([](std::shared_ptr<OAuthTokenStore> store) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<void>> writers;
    // All two hundred puts are spawned before any is joined, so they can interleave across the
    // four workers.
    for (int i = 0; i < 200; ++i) {
      writers.push_back(async::spawn_task(ex, store->put("mcp_" + std::to_string(i), bundle("token-" + std::to_string(i)))));
    }
    for (auto& w : writers) co_await w.join();
  }(store));
  // Every id is read back after all writers have joined, so a lost write fails here.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(rt.run(store->get("mcp_" + std::to_string(i))), bundle("token-" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace kestrune::mcp
