/*
 * Tests WebhookSource, which maps route names to job ids and, once started with a sender, turns
 * each fire into one JobEvent per registered job. fire fails before start, a second start is
 * refused, repeated registrations are ignored and route names are case-sensitive. fire returns the
 * number of events sent. When the channel is full it waits for the reader, and when the receiver
 * closes it fails with the receiver-dropped error.
 */
#include "scheduler/webhook_source.h"

#include <gtest/gtest.h>

#include "async/task.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using testing::run;
using types::Json;

// Returns the SourceError text, or an empty string if the work succeeds; other exceptions
// propagate.
std::string failure_of(asio::awaitable<uint64_t> work) {
  try {
    (void)run(std::move(work));
  } catch (const SourceError& e) {
    return e.display();
  }
  return "";
}

TEST(WebhookSource, StartsOnceAndFiresInRegistrationOrder) {
  auto source = std::make_shared<WebhookSource>();
  source->register_route("deploy", "job-a");
  EXPECT_EQ(failure_of(source->fire("deploy", Json::object())), "source backend: webhook source not started");

  auto channel = make_job_event_channel();
  run(source->start(std::move(channel.sender)));
  auto second = make_job_event_channel();
  try {
    run(source->start(std::move(second.sender)));
    ADD_FAILURE() << "second start accepted";
  } catch (const SourceError& e) {
    EXPECT_EQ(e.kind(), SourceError::Kind::AlreadyStarted);
    EXPECT_EQ(e.display(), "source already started");
  }
  // The second sender was dropped; the first stays parked.
  EXPECT_EQ(second.receiver.try_recv(), std::nullopt);
  EXPECT_FALSE(run(second.receiver.recv()).has_value());

  // A job already on the route (registered at start-up, then created
  // again) is not added a second time.
  source->register_route("deploy", "job-b");
  source->register_route("deploy", "job-a");
  source->register_route("deploy", "job-b");
  // Route names match case-sensitively, so "Deploy" is a separate route with its own job.
  source->register_route("Deploy", "job-c");
  source->register_route("other", "job-a");
  auto body = Json::object({{"ref", "main"}});
  // Sends job-a once and job-b once, because the repeated registrations added nothing.
  EXPECT_EQ(run(source->fire("deploy", body)), 2u);
  EXPECT_EQ(run(source->fire("nobody", body)), 0u);
  std::vector<std::string> got;
  // try_recv drains what is queued without waiting; the events come in registration order and
  // carry the fired body.
  while (auto ev = channel.receiver.try_recv()) {
    EXPECT_EQ(ev->payload, body);
    got.push_back(ev->job_id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"job-a", "job-b"}));
  EXPECT_EQ(run(source->fire("other", body)), 1u);
  EXPECT_EQ(run(source->fire("Deploy", body)), 1u);
}

TEST(WebhookSource, AFullChannelWaitsForTheReader) {
  auto source = std::make_shared<WebhookSource>();
  // All 300 jobs share one route, and the channel is drained concurrently below, so fire can
  // finish even when the channel holds fewer events.
  for (int i = 0; i < 300; ++i) source->register_route("bulk", "job-" + std::to_string(i));
  auto channel = make_job_event_channel();
  run(source->start(std::move(channel.sender)));
  auto work = [](std::shared_ptr<WebhookSource> src, JobEventReceiver rx) -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    // fire runs as its own task, so it can wait on the channel while this coroutine receives.
    auto firing = async::spawn_task(ex, src->fire("bulk", Json::object()));
    std::vector<std::string> ids;
    while (ids.size() < 300) {
      auto ev = co_await rx.recv();
      if (!ev) break;
      ids.push_back(ev->job_id);
    }
    EXPECT_EQ(co_await firing.join(), 300u);
    co_return ids;
  };
  auto ids = run(work(source, std::move(channel.receiver)));
  ASSERT_EQ(ids.size(), 300u);
  EXPECT_EQ(ids.front(), "job-0");
  EXPECT_EQ(ids.back(), "job-299");
}

TEST(WebhookSource, ADroppedReceiverEndsTheDelivery) {
  auto source = std::make_shared<WebhookSource>();
  for (const char* id : {"a", "b", "c", "d", "e"}) source->register_route("r", id);
  // Capacity 2 with five routes: fire waits once the channel is full, and the reader takes 'a' and
  // then closes.
  auto channel = async::make_channel<JobEvent>(2);
  run(source->start(std::move(channel.sender)));
  auto work = [](std::shared_ptr<WebhookSource> src, JobEventReceiver rx) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto firing = async::spawn_task(ex, src->fire("r", Json::object()));
    auto first = co_await rx.recv();
    rx.close();
    std::string text;
    try {
      (void)co_await firing.join();
    } catch (const SourceError& e) {
      text = e.display();
    }
    co_return first->job_id + " then " + text;
  };
  // The first event is 'a', and the still-pending fire then ends with the receiver-dropped error.
  EXPECT_EQ(run(work(source, std::move(channel.receiver))), "a then source backend: event receiver dropped");
}

}  // namespace
}  // namespace kestrune::scheduler
