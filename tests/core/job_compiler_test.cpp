// The plain-language job compiler against a backend that records its
// requests and answers scripted streams, and against the scripted mock.
#include "core/job_compiler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "llm/mock.h"
#include "llm/stream.h"
#include "scheduler/job_json.h"
#include "scheduler/store_fixture.h"

namespace kestrune::core {
namespace {

using scheduler::JobCompileError;
using scheduler::testing::run;

// Lowercase hyphenated UUID with version digit 4 and variant nibble 8 to b; generated job ids must
// match it.
const std::regex kHyphenatedUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Answers each call with a stream of the given items, recording the request;
// or fails the call itself.
class RecordingBackend final : public llm::LlmBackend {
 public:
  // Replayed by every stream_chat call until reply or a direct assignment replaces them.
  std::vector<llm::ChatItem> items;
  // When set, stream_chat throws it after recording the request, so a refused call still counts.
  std::optional<llm::LlmError> refuse;

  // Each delta becomes one chunk, followed by a done chunk with a stop finish reason.
  void reply(std::vector<std::string> deltas) {
    items.clear();
    for (auto& d : deltas) {
      llm::ChatChunk chunk;
      chunk.delta = std::move(d);
      items.emplace_back(std::move(chunk));
    }
    llm::ChatChunk done;
    done.done = true;
    done.finish_reason = llm::FinishReason::stop();
    items.emplace_back(std::move(done));
  }
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    {
      // Guarded so requests() can copy the list while a call is being recorded.
      std::lock_guard lk(mu_);
      requests_.push_back(std::move(request));
    }
    if (refuse) throw *refuse;
    co_return llm::make_chat_stream(items);
  }
  std::string_view backend_name() const override { return "recording"; }
  std::vector<llm::ChatRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<llm::ChatRequest> requests_;
};

// The id is PLACEHOLDER, and the compiler must replace it with a fresh one.
const std::string kJob =
    R"({"id":"PLACEHOLDER","name":"ship","description":null,"trigger":{"type":"webhook","route_id":"deploy"},)"
    R"("payload":{"prompt":"Deploy main"},"retry_policy":{"max_attempts":3,"initial_backoff_secs":5,)"
    R"("max_backoff_secs":60,"multiplier":2.0},"sinks":[],"enabled":true,"next_fire_at":null,)"
    R"("last_fire_at":null,"created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})";

// Runs f and returns the JobCompileError it throws; if nothing is thrown, it records a failure and
// returns a dummy error so later expectations fail instead of crashing. Other exceptions
// propagate.
template <typename F>
JobCompileError compile_error(F&& f) {
  try {
    f();
  } catch (const JobCompileError& e) {
    return e;
  }
  ADD_FAILURE() << "compiled";
  return JobCompileError::backend("none");
}

TEST(JobCompiler, PromptIsThirtySevenAsciiLines) {
  // 36 newlines and no trailing one make 37 lines in 1558 characters.
  EXPECT_EQ(kJobCompilerPrompt.size(), 1558u);
  EXPECT_EQ(std::count(kJobCompilerPrompt.begin(), kJobCompilerPrompt.end(), '\n'), 36);
  EXPECT_NE(kJobCompilerPrompt.back(), '\n');
  EXPECT_TRUE(std::all_of(kJobCompilerPrompt.begin(), kJobCompilerPrompt.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_EQ(kJobCompilerPrompt.substr(0, 34), "You compile a user's natural-langu");
  EXPECT_NE(kJobCompilerPrompt.find("\n  \"id\": \"PLACEHOLDER\",                 // string; will be replaced "
                                    "server-side\n"),
            std::string_view::npos);
  EXPECT_TRUE(kJobCompilerPrompt.ends_with("The first character of your reply must be `{`."));
}

TEST(JobCompiler, SendsOneRequestAndReadsTheJobWithAFreshId) {
  auto backend = std::make_shared<RecordingBackend>();
  // Splitting at 40 delivers the job in two deltas, so the compiler must join the chunks before
  // parsing.
  backend->reply({kJob.substr(0, 40), kJob.substr(40)});
  NlJobCompiler compiler("model-a", backend);
  const std::string description = "  ship main whenever CI calls deploy\n";
  auto compiled = run(compiler.compile_job(description));

  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 1u);
  const llm::ChatRequest& r = requests[0];
  EXPECT_EQ(r.model, "model-a");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[0], types::Message::system(std::string(kJobCompilerPrompt)));
  // The description is sent untrimmed, even though blank-only ones are refused before sending.
  EXPECT_EQ(r.messages[1], types::Message::user(description));  // untrimmed
  EXPECT_TRUE(r.tools.empty());
  EXPECT_EQ(r.tool_choice.kind, llm::ToolChoice::Kind::Auto);
  EXPECT_EQ(r.temperature, 0.1f);
  // None of the optional request fields is set.
  EXPECT_FALSE(r.max_tokens || r.session_id || r.user_id || r.request_id);

  EXPECT_TRUE(std::regex_match(compiled.suggested_job.id, kHyphenatedUuid)) << compiled.suggested_job.id;
  EXPECT_EQ(compiled.rationale, "compiled to webhook route `deploy` (job name: ship)");
  scheduler::ScheduledJob expected = scheduler::read_job(types::parse_json(kJob));
  // Only the id differs from the reply; every other field is taken as given.
  expected.id = compiled.suggested_job.id;
  EXPECT_EQ(compiled.suggested_job, expected);  // nothing else filled in

  // A fresh id on every call; a reply without one gets one too.
  auto again = run(compiler.compile_job("ship main"));
  EXPECT_NE(again.suggested_job.id, compiled.suggested_job.id);
  types::Json without_id = types::parse_json(kJob);
  without_id.erase("id");
  backend->reply({types::to_json_text(without_id)});
  auto added = run(compiler.compile_job("ship main"));
  EXPECT_TRUE(std::regex_match(added.suggested_job.id, kHyphenatedUuid));
}

TEST(JobCompiler, CleansFencesOnlyAroundTheReply) {
  auto backend = std::make_shared<RecordingBackend>();
  NlJobCompiler compiler("m", backend);
  struct Case {
    std::string reply;
    bool ok;
  };
  // Accepted: an opening ``` or ```json fence with a closing fence, plus surrounding whitespace.
  // Refused: uppercase JSON, prose before or after, a closing fence alone, a second value, or an
  // empty reply. All of these fail as invalid JSON.
  const Case cases[] = {
      {"```json\n" + kJob + "\n```", true},
      {"```\n" + kJob + "\n```", true},
      {"\n  ```json" + kJob + "``````  \n", true},
      {"  " + kJob + "\t\n", true},
      {"```json", false},
      {"```JSON\n" + kJob + "\n```", false},
      {"Here is the job: " + kJob, false},
      {"```json\n" + kJob + "\n```\nHope this helps!", false},
      {kJob + "\n```", false},
      {kJob + " {}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    backend->reply({c.reply});
    if (c.ok) {
      EXPECT_EQ(run(compiler.compile_job("x")).suggested_job.name, "ship") << c.reply;
    } else {
      auto e = compile_error([&] { run(compiler.compile_job("x")); });
      EXPECT_EQ(e.kind(), JobCompileError::Kind::Unparseable) << c.reply;
      EXPECT_EQ(e.text().rfind("not valid JSON: ", 0), 0u) << c.reply << " -> " << e.text();
      EXPECT_EQ(std::string(e.what()).rfind("compiler returned unparseable job: not valid JSON: ", 0), 0u);
    }
  }
  // A closing fence is removed only together with an opening one, so {} ``` comes back unchanged,
  // which is why a job followed by a bare fence fails.
  EXPECT_EQ(clean_compiler_reply("```json\n{}\n```"), "{}");
  EXPECT_EQ(clean_compiler_reply("``````"), "");
  EXPECT_EQ(clean_compiler_reply("```json```"), "");
  EXPECT_EQ(clean_compiler_reply("{} ```"), "{} ```");
}

TEST(JobCompiler, RefusesValuesThatAreNotJobs) {
  auto backend = std::make_shared<RecordingBackend>();
  NlJobCompiler compiler("m", backend);
  types::Json bad_trigger = types::parse_json(kJob);
  // These parse as JSON but are rejected as jobs, so the error text starts with not a valid
  // ScheduledJob.
  bad_trigger["trigger"] = types::Json{{"type", "hourly"}};
  types::Json nameless = types::parse_json(kJob);
  nameless.erase("name");
  for (const std::string& reply : {std::string("[1,2]"), std::string("\"job\""), types::to_json_text(bad_trigger),
                                   types::to_json_text(nameless)}) {
    backend->reply({reply});
    auto e = compile_error([&] { run(compiler.compile_job("x")); });
    EXPECT_EQ(e.kind(), JobCompileError::Kind::Unparseable) << reply;
    EXPECT_EQ(e.text().rfind("not a valid ScheduledJob: ", 0), 0u) << e.text();
  }
}

TEST(JobCompiler, BackendFailuresAndBlankDescriptions) {
  auto backend = std::make_shared<RecordingBackend>();
  NlJobCompiler compiler("m", backend);
  // A stream failing after some text: nothing of it is kept.
  llm::ChatChunk partial;
  partial.delta = kJob;
  // A chunk of text followed by an error item: the whole compile fails as Backend, and the partial
  // text is discarded.
  backend->items = {partial, llm::LlmError::network("connection reset")};
  auto midway = compile_error([&] { run(compiler.compile_job("x")); });
  EXPECT_EQ(midway.kind(), JobCompileError::Kind::Backend);
  EXPECT_STREQ(midway.what(), "backend: network: connection reset");

  // refuse stays set for the rest of the test; the blank descriptions below never reach the
  // backend, so it never throws for them.
  backend->refuse = llm::LlmError::no_provider("every provider failed");
  auto refused = compile_error([&] { run(compiler.compile_job("x")); });
  EXPECT_STREQ(refused.what(), "backend: no provider available: every provider failed");
  const size_t calls = backend->requests().size();

  // U+3000 and U+00A0 count as blank too, so a description of only those is refused.
  for (const std::string blank : {"", "   ", "\t\n", "\u3000\u00a0"}) {
    auto e = compile_error([&] { run(compiler.compile_job(blank)); });
    EXPECT_EQ(e.kind(), JobCompileError::Kind::InvalidArgument);
    EXPECT_STREQ(e.what(), "invalid argument: description must not be empty");
  }
  // The unchanged count shows that blank descriptions are rejected before any request is sent.
  EXPECT_EQ(backend->requests().size(), calls);
}

TEST(JobCompiler, WorksOverTheScriptedMock) {
  // The mock replies with the fenced job, which the compiler strips before parsing.
  auto mock = std::make_shared<llm::MockBackend>("```json\n" + kJob + "\n```");
  NlJobCompiler compiler("mock", mock);
  auto compiled = run(compiler.compile_job("ship it"));
  EXPECT_EQ(compiled.rationale, "compiled to webhook route `deploy` (job name: ship)");
}

}  // namespace
}  // namespace kestrune::core
