/*
 * Exercises OpenAiCompatBackend against a loopback FixtureServer that replays scripted HTTP
 * replies. Each test enqueues replies, and then the fixture's ask() opens a stream with
 * stream_chat and drains it on a two-worker runtime; ask_fails() instead catches the LlmError that
 * is thrown. Replies are consumed in enqueue order, so wait_request(i) and wait_client_closed(i)
 * refer to the i-th request or connection the server saw. The tests pin down the request the
 * backend sends and how recorded streams become chunks and error items. They also cover how
 * failing statuses, oversized error bodies, stalls, unsendable requests and broken bodies are
 * reported, and that a cancelled read drops the connection.
 */
#include "llm/openai_compat.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "async/race.h"
#include "async/runtime.h"
#include "http/fixture_server.h"
#include "llm/provider_http.h"
#include "llm_http/support.h"

namespace kestrune::llm {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using test::drain;
using test::final_chunk;
using test::text;

// Reads a recorded event stream from the llm_http/data test directory.
std::string data_file(std::string_view name) {
  return FixtureServer::read_test_file(fmt::format("llm_http/data/{}", name));
}

ChatRequest hello() {
  ChatRequest r;
  r.model = "gpt-4o-mini";
  r.messages = {Message::system("You are terse."), Message::user("Say hi")};
  return r;
}

class OpenAiCompatTest : public ::testing::Test {
 protected:
  // A std::nullopt key sends no authorization header at all, while an empty string still sends
  // one.
  std::shared_ptr<OpenAiCompatBackend> backend(std::optional<std::string> key = "sk-test", std::string path = "/v1") {
    return std::make_shared<OpenAiCompatBackend>(server.url(path), std::move(key));
  }

  // Opens one reply and reads it to its end.
  std::vector<ChatItem> ask(std::shared_ptr<LlmBackend> b, ChatRequest request = hello()) {
    // Failures while opening, such as an HTTP error status or a request that cannot be sent,
    // escape rt.run as a thrown LlmError. Errors that happen after the stream has opened arrive as
    // items in the returned vector.
    return rt.run([&]() -> asio::awaitable<std::vector<ChatItem>> {
      auto stream = co_await b->stream_chat(std::move(request));
      co_return co_await drain(*stream);
    }());
  }

  // Returns the thrown error so that the caller can check its kind and message.
  LlmError ask_fails(std::shared_ptr<LlmBackend> b, ChatRequest request = hello()) {
    try {
      ask(std::move(b), std::move(request));
    } catch (const LlmError& e) {
      return e;
    }
    // If the call succeeds, the test is marked failed and a network error with an empty message is
    // returned so that the caller can continue.
    ADD_FAILURE() << "the call did not fail";
    return LlmError::network("");
  }

  FixtureServer server;
  // Shared by every ask in a test. run blocks the test thread until the coroutine completes.
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(OpenAiCompatTest, SendsTheGoldenRequest) {
  server.enqueue(ScriptedResponse::event_stream_by_event(data_file("text_reply.sse")));
  server.enqueue(ScriptedResponse::event_stream_by_event(data_file("text_reply.sse")));
  server.enqueue(ScriptedResponse::event_stream_by_event(data_file("text_reply.sse")));
  // Extra trailing slashes on the base are dropped before the endpoint path is appended, so /v1///
  // still yields /v1/chat/completions.
  ask(backend("sk-test", "/v1///"));
  ask(backend(std::nullopt, "/v1"));
  ask(backend("", "/v1/"));

  auto with_key = server.wait_request(0);
  EXPECT_EQ(with_key.method, "POST");
  EXPECT_EQ(with_key.target, "/v1/chat/completions");
  // The body must match the golden file byte for byte; the wire tests check their request body
  // against the same file.
  EXPECT_EQ(with_key.body, FixtureServer::read_test_file("llm_http/golden/minimal_request.json"));
  EXPECT_EQ(with_key.header("content-type"), "application/json");
  EXPECT_EQ(with_key.header("authorization"), "Bearer sk-test");

  auto without_key = server.wait_request(1);
  EXPECT_EQ(without_key.target, "/v1/chat/completions");
  EXPECT_EQ(without_key.header("authorization"), std::nullopt);

  // An empty key still sends the header: the word Bearer and nothing after.
  auto empty_key = server.wait_request(2);
  ASSERT_TRUE(empty_key.header("authorization"));
  EXPECT_EQ(*empty_key.header("authorization"), "Bearer");
}

TEST_F(OpenAiCompatTest, StreamsARecordedTextReply) {
  server.enqueue(ScriptedResponse::event_stream_by_event(data_file("text_reply.sse")));
  // The role-only first event yields an empty text chunk, and the non-ASCII text passes through
  // unchanged. The stream ends with one final chunk carrying Stop and no tool calls.
  EXPECT_EQ(ask(backend()), (std::vector<ChatItem>{text(""), text("Hello"), text(", w\xC3\xB6rld"),
                                                   final_chunk({}, FinishReason::stop())}));
}

TEST_F(OpenAiCompatTest, MergesStreamedToolCallsIntoOneFinalChunk) {
  // Once event by event, once with the whole stream in one write.
  server.enqueue(ScriptedResponse::event_stream_by_event(data_file("tool_calls.sse")));
  // The same recording is sent in a single write, so chunk boundaries must not change the decoded
  // items.
  server.enqueue(ScriptedResponse::event_stream(data_file("tool_calls.sse")));
  // Each round takes the next queued reply: round 0 reads the event-by-event stream and round 1
  // reads the single write.
  for (int round = 0; round < 2; ++round) {
    auto items = ask(backend());
    ASSERT_FALSE(items.empty());
    // Tool-call deltas surface only as empty text chunks. The calls themselves appear once,
    // merged, in the final chunk.
    for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_EQ(items[i], ChatItem(text(""))) << i;
    EXPECT_EQ(items.back(), ChatItem(final_chunk({ToolCall{"call_abc123", "get_weather", "{\"city\": \"Paris\"}"},
                                                  ToolCall{"call_def456", "get_time", "{\"tz\":\"CET\"}"}},
                                                 FinishReason::tool_calls())));
  }
}

TEST_F(OpenAiCompatTest, KeepsTextThatArrivesWithTheFinishReason) {
  server.enqueue(ScriptedResponse::event_stream_by_event(data_file("text_with_finish.sse")));
  // Content carried in the same event as the finish reason is emitted as text before the final
  // chunk rather than dropped.
  EXPECT_EQ(ask(backend()), (std::vector<ChatItem>{text("Hi"), text(" there!"), final_chunk({}, FinishReason::stop())}));
}

TEST_F(OpenAiCompatTest, AnErrorObjectInTheStreamIsAProviderError) {
  server.enqueue(ScriptedResponse::event_stream_by_event(data_file("error_in_stream.sse")));
  auto items = ask(backend());
  // The error object does not end the stream: the text before it comes first, then the error item,
  // then the final chunk.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], ChatItem(text("Partial")));
  EXPECT_EQ(items[1], ChatItem(LlmError::provider("The server had an error while processing your request.")));
  EXPECT_EQ(std::get<LlmError>(items[1]).display(),
            "provider returned error: The server had an error while processing your request.");
  EXPECT_EQ(items[2], ChatItem(final_chunk({}, FinishReason::stop())));
}

TEST_F(OpenAiCompatTest, EndsRightAfterTheFinalChunkWhileThePeerHoldsTheConnection) {
  auto reply = ScriptedResponse::event_stream_by_event(data_file("text_with_finish.sse"));
  reply.parts.pop_back();  // no "[DONE]"
  reply.hold_open = true;  // and the connection stays open
  server.enqueue(reply);
  // With neither [DONE] nor a close, the stream still ends as soon as the final chunk is produced.
  EXPECT_EQ(ask(backend()), (std::vector<ChatItem>{text("Hi"), text(" there!"), final_chunk({}, FinishReason::stop())}));
  // The client has closed the connection itself rather than waiting on the peer.
  EXPECT_TRUE(server.wait_client_closed(0));
}

TEST_F(OpenAiCompatTest, FailingStatusesCarryCodePhraseAndWholeBody) {
  const std::string body =
      R"({"error":{"message":"Incorrect API key provided: sk-test. You can find your API key at https://example.invalid/keys.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
  struct Case {
    int status;
    std::string phrase;
  };
  // 599 has no registered reason phrase and is expected to show <unknown status code>.
  std::vector<Case> cases = {{401, "401 Unauthorized"}, {429, "429 Too Many Requests"},
                             {500, "500 Internal Server Error"}, {599, "599 <unknown status code>"}};
  // All four replies are queued first, and the loop's requests take them in this order.
  for (const auto& c : cases) server.enqueue(ScriptedResponse::text(c.status, body));
  for (const auto& c : cases) {
    auto e = ask_fails(backend());
    EXPECT_EQ(e.kind(), LlmError::Kind::Provider);
    // The message is the status code with its phrase, a colon and the whole body. The body is far
    // below the error-body limit, so nothing is cut.
    EXPECT_EQ(e.message(), fmt::format("status {}: {}", c.phrase, body));
  }
  // A fifth request, made after the four scripted replies are used up, is expected to fail as a
  // 500 as well. Only the first 56 characters of display are compared, which covers the prefix and
  // the status line.
  EXPECT_EQ(ask_fails(backend()).display().substr(0, 56), "provider returned error: status 500 Internal Server Erro");
}

// Peak resident set of this process, in KiB.
long peak_rss_kib() {
  rusage usage{};
  // ru_maxrss is a high-water mark and never decreases. A later difference therefore measures only
  // growth past the earlier peak.
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// An error body is read up to 64 KiB, cut at a character boundary and marked;
// the rest is dropped unread, so even 100 MB costs no memory.
TEST_F(OpenAiCompatTest, ErrorBodiesAreBounded) {
  // One ASCII byte followed by 40000 two-byte characters, 80001 bytes in all. With the even 64 KiB
  // limit L, every character starts at an odd offset, so the character starting at L-1 would end
  // past L. It is left out whole, and L-1 bytes are kept.
  const std::string accented = "a" + [] {
    std::string s;
    for (int i = 0; i < 40000; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    size_t repeat;
    std::string shown;
  };
  // Each case gives the body parts, how often they repeat and the text expected after the status
  // prefix. A body of exactly the limit is shown unmarked, and any excess adds " [truncated]". The
  // last case is a 1 MiB part sent 100 times.
  std::vector<Case> cases = {
      {"exactly the limit", {std::string(kErrorBodyLimit, 'x')}, 1, std::string(kErrorBodyLimit, 'x')},
      {"one byte more", {std::string(kErrorBodyLimit, 'x') + "y"}, 1, std::string(kErrorBodyLimit, 'x') + " [truncated]"},
      {"a character across the cut", {accented}, 1, accented.substr(0, kErrorBodyLimit - 1) + " [truncated]"},
      {"100 MB", {std::string(1 << 20, 'z')}, 100, std::string(kErrorBodyLimit, 'z') + " [truncated]"},
  };
  for (const auto& c : cases) {
    ScriptedResponse reply = ScriptedResponse::text(500, "");
    reply.parts = c.parts;
    reply.repeat = c.repeat;
    reply.framing = ScriptedResponse::Framing::ContentLength;
    server.enqueue(reply);
  }
  // Measured after queueing, so that only the reads below count towards the growth.
  const long before = peak_rss_kib();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto e = ask_fails(backend());
    EXPECT_EQ(e.kind(), LlmError::Kind::Provider);
    EXPECT_TRUE(e.message() == "status 500 Internal Server Error: " + cases[i].shown) << e.message().size();
    // The client closes each connection after the cut instead of reading the rest of the body.
    EXPECT_TRUE(server.wait_client_closed(i));
  }
  // Reading the 100 MB body whole would add well over 100 MB.
  EXPECT_LT(peak_rss_kib() - before, 32 * 1024);
}

// A provider that goes silent ends the call, or the stream, with a provider
// error saying it stalled (the bound injected through the client).
TEST_F(OpenAiCompatTest, ASilentProviderIsAStall) {
  http::ClientOptions options;
  options.idle_timeout = std::chrono::seconds(1);
  // The idle bound is injected through the client passed to the backend.
  auto b = std::make_shared<OpenAiCompatBackend>(server.url("/v1"), "sk-test", std::make_shared<http::Client>(options));

  ScriptedResponse silent;
  // A silent reply sends nothing, not even headers, so the stall happens while opening and is
  // thrown.
  silent.silent = true;
  server.enqueue(silent);
  // A stall is a provider error whose message names the bound.
  EXPECT_EQ(ask_fails(b), LlmError::provider("reply stalled: no data received for 1 s"));

  auto reply = ScriptedResponse::event_stream_by_event(data_file("text_reply.sse"));
  reply.parts.resize(2);  // the comment and the first event, then nothing
  reply.hold_open = true;
  server.enqueue(reply);
  // This time the headers and the first event arrive, so the stall comes back as an item after the
  // empty text chunk instead of as a throw.
  auto items = ask(b);
  // Only the first two items are checked; what may follow the error is left open.
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0], ChatItem(text("")));
  EXPECT_EQ(items[1], ChatItem(LlmError::provider("reply stalled: no data received for 1 s")));
  // The second connection is closed after the stall.
  EXPECT_TRUE(server.wait_client_closed(1));
}

TEST_F(OpenAiCompatTest, RequestsThatCannotBeSentAreNetworkErrors) {
  // No listener is on that port, so the connection fails and nothing is sent.
  auto refused = std::make_shared<OpenAiCompatBackend>(fmt::format("http://127.0.0.1:{}", fixture::unused_port()),
                                                       "sk-test");
  auto e = ask_fails(refused);
  EXPECT_EQ(e.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(e.message().starts_with("error sending request for url (http://127.0.0.1:")) << e.message();
  // The error text names the URL but must not contain the key.
  EXPECT_EQ(e.message().find("sk-test"), std::string::npos);

  // An empty base URL fails while the request is being built and still reports as a network error.
  auto empty_base = ask_fails(std::make_shared<OpenAiCompatBackend>("", std::nullopt));
  EXPECT_EQ(empty_base.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(empty_base.message().starts_with("builder error")) << empty_base.message();

  // A key that a header cannot carry: nothing is sent.
  auto bad_key = ask_fails(backend("sk-\ninjected: 1"));
  EXPECT_EQ(bad_key.kind(), LlmError::Kind::Network);
  // The message names the full endpoint URL and the header name, but not the header's value.
  EXPECT_EQ(bad_key.message(),
            fmt::format("builder error for url (http://127.0.0.1:{}/v1/chat/completions): invalid header value for "
                        "\"authorization\"",
                        server.port()));
  // None of the three failures in this test reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAiCompatTest, ABrokenBodyIsATransportErrorFollowedByTheFinalChunk) {
  std::string sse = data_file("text_with_finish.sse");
  // Keeps the first event and 20 bytes of the next one. Declaring 4096 bytes makes the body end
  // early, which the client reports as a transport error.
  auto reply = ScriptedResponse::event_stream(sse.substr(0, sse.find("\n\n") + 2 + 20));
  reply.framing = ScriptedResponse::Framing::ContentLength;
  reply.declared_length = 4096;  // the body ends long before that
  server.enqueue(reply);
  auto items = ask(backend());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], ChatItem(text("Hi")));
  // A transport failure is a network error, and the stream still closes with a Stop final chunk.
  const auto& e = std::get<LlmError>(items[1]);
  EXPECT_EQ(e.kind(), LlmError::Kind::Network);
  EXPECT_TRUE(e.message().starts_with("Transport error: error reading response body for url (")) << e.message();
  EXPECT_EQ(items[2], ChatItem(final_chunk({}, FinishReason::stop())));
}

TEST_F(OpenAiCompatTest, ACancelledReadAbortsTheTransfer) {
  auto reply = ScriptedResponse::event_stream_by_event(data_file("text_reply.sse"));
  reply.parts.resize(2);  // the comment and the first event, then nothing
  reply.hold_open = true;
  server.enqueue(reply);
  auto b = backend();

  // A private io_context, driven by hand, lets the test stop between steps.
  asio::io_context io;
  ChatStreamPtr stream;
  std::optional<ChatChunk> first;
  // Named: the coroutine reads the lambda's captures after co_spawn returns.
  auto open = [&]() -> asio::awaitable<void> {
    stream = co_await b->stream_chat(hello());
    first = co_await stream->next();
  };
  // run returns once the stream is open and the first chunk has been read, because the spawned
  // coroutine is the only work.
  asio::co_spawn(io, open(), asio::detached);
  io.run();
  ASSERT_TRUE(stream);
  EXPECT_EQ(first, text(""));

  async::CancellationToken turn;
  bool completed = false;
  std::optional<ChatChunk> got;  // stays empty when the read is cancelled
  // restart is required before the context can run again after run has returned.
  io.restart();
  // until_cancelled yields an optional result, which stays empty when the token fires before the
  // read completes.
  asio::co_spawn(io, async::until_cancelled(turn, stream->next()),
                 [&](std::exception_ptr e, std::optional<std::optional<ChatChunk>> r) {
                   EXPECT_FALSE(e);
                   completed = true;
                   if (r) got = *r;
                 });
  // poll runs only the handlers that are ready and returns, leaving the read waiting on the
  // held-open connection.
  io.poll();  // the read now waits for the server
  ASSERT_FALSE(completed);
  // Cancelling wakes the pending read, and run then completes the handler with an empty result.
  turn.cancel();
  io.run();
  ASSERT_TRUE(completed);
  EXPECT_FALSE(got);
  // The stream is still held, yet the connection is gone.
  EXPECT_TRUE(server.wait_client_closed(0));
}

}  // namespace
}  // namespace kestrune::llm
