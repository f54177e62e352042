/*
 * Compiles a plain-language job description into a job. compile_job sends the fixed prompt and the
 * description to the backend and gathers the streamed deltas. It then strips code fences with
 * clean_compiler_reply, parses the JSON, replaces the id and reads the value as a ScheduledJob.
 * Each stage's error is recorded inside its handler and thrown after it as the matching
 * JobCompileError kind.
 */
#include "core/job_compiler.h"

#include "llm/chat.h"
#include "llm/error.h"
#include "llm/stream.h"
#include "scheduler/job_json.h"
#include "types/ids.h"
#include "types/json.h"
#include "types/utf8.h"

namespace kestrune::core {

using scheduler::JobCompileError;

const std::string_view kJobCompilerPrompt = R"PROMPT(You compile a user's natural-language description of a scheduled job into a strict JSON object.

The JSON MUST match this shape (extra keys are not allowed):

{
  "id": "PLACEHOLDER",                 // string; will be replaced server-side
  "name": "short-kebab-name",          // string, required
  "description": null,                 // string or null
  "trigger": <Trigger>,                // see allowed shapes below
  "payload": { "prompt": "<...>" },    // object with a string `prompt` field at minimum
  "retry_policy": {
    "max_attempts": 3,
    "initial_backoff_secs": 5,
    "max_backoff_secs": 60,
    "multiplier": 2.0
  },
  "sinks": [],                         // array of strings; default empty unless the user named one
  "enabled": true,
  "next_fire_at": null,
  "last_fire_at": null,
  "created_at": "1970-01-01T00:00:00Z",
  "updated_at": "1970-01-01T00:00:00Z"
}

Allowed `trigger` shapes (pick ONE):

  { "type": "cron", "expr": "<6-field UTC cron>" }
  { "type": "interval", "secs": <positive integer> }
  { "type": "file_watch", "path": "<absolute path>" }
  { "type": "webhook", "route_id": "<slug>" }
  { "type": "git_push", "repo_url": "<https://...>", "branch": "<main|...>" }
  { "type": "db_poll", "query": "<SELECT ...>" }
  { "type": "proactive", "check_prompt": "<string>", "interval_secs": <positive integer> }

Cron uses 6-field UTC format (sec min hour day month dow). For "every day at 8am" use "0 0 8 * * *".

Output ONLY valid JSON, no markdown fences, no commentary. The first character of your reply must be `{`.)PROMPT";

namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";

// Uses the trimmed view's start offset to cut only the leading white space from s.
std::string_view trim_start(std::string_view s) {
  std::string_view trimmed = types::trim_unicode_white_space(s);
  // Keep the end: only leading white space goes.
  return s.substr(static_cast<size_t>(trimmed.data() - s.data()));
}

}  // namespace

std::string clean_compiler_reply(std::string_view reply) {
  std::string_view text = types::trim_unicode_white_space(reply);
  // rfind at position 0 is a prefix test. "```json" is tried first because "```" is also its
  // prefix and would leave "json" in the text.
  if (text.rfind(kJsonFence, 0) == 0) {
    text.remove_prefix(kJsonFence.size());
  } else if (text.rfind(kFence, 0) == 0) {
    text.remove_prefix(kFence.size());
  } else {
    // A reply without a leading fence is returned trimmed, with any trailing fence kept.
    return std::string(text);
  }
  text = trim_start(text);
  // Removes any number of back-to-back trailing fences, so "```json\n{}\n```" becomes "{}".
  while (text.size() >= kFence.size() && text.substr(text.size() - kFence.size()) == kFence) {
    text.remove_suffix(kFence.size());
  }
  return std::string(types::trim_unicode_white_space(text));
}

NlJobCompiler::NlJobCompiler(std::string model, std::shared_ptr<llm::LlmBackend> backend)
    : model_(std::move(model)), backend_(std::move(backend)) {}

boost::asio::awaitable<scheduler::CompiledJob> NlJobCompiler::compile_job(std::string description) {
  // The blank check comes before the request is built, so a blank description never reaches the
  // model.
  if (types::trim_unicode_white_space(description).empty()) {
    throw JobCompileError::invalid_argument("description must not be empty");
  }
  llm::ChatRequest request;
  request.model = model_;
  request.messages.push_back(types::Message::system(std::string(kJobCompilerPrompt)));
  request.messages.push_back(types::Message::user(std::move(description)));
  request.temperature = 0.1f;

  std::string reply;
  std::optional<std::string> failure;
  try {
    // Only llm::LlmError is caught here. On that error the whole reply is discarded, including
    // text already streamed.
    llm::ChatStreamPtr stream = co_await backend_->stream_chat(std::move(request));
    for (;;) {
      std::optional<llm::ChatChunk> chunk = co_await stream->next();
      // A nullopt chunk marks the end of the stream.
      if (!chunk) break;
      reply += chunk->delta;
    }
  } catch (const llm::LlmError& e) {
    failure = e.display();
  }
  // The model's error text becomes a Backend error once the handler has finished.
  if (failure) throw JobCompileError::backend(std::move(*failure));

  types::Json value;
  try {
    value = types::parse_json(clean_compiler_reply(reply));
  } catch (const types::JsonError& e) {
    failure = "not valid JSON: " + e.display();
  }
  if (failure) throw JobCompileError::unparseable(std::move(*failure));

  // A non-object value gets no id and is left for read_job to reject. In an object, the model's
  // "PLACEHOLDER" id is overwritten.
  if (value.is_object()) value["id"] = types::new_uuid_v4();
  std::optional<scheduler::ScheduledJob> job;
  try {
    // read_job is the only check of the shape; nothing is defaulted or corrected here.
    job.emplace(scheduler::read_job(value));
  } catch (const scheduler::JobFormatError& e) {
    failure = "not a valid ScheduledJob: " + e.display();
  }
  if (failure) throw JobCompileError::unparseable(std::move(*failure));

  // Combines the trigger's description and the job name, e.g. "compiled to <trigger text> (job
  // name: daily-report)".
  std::string rationale = "compiled to " + scheduler::trigger_description(job->trigger) + " (job name: " + job->name + ")";
  co_return scheduler::CompiledJob{std::move(*job), std::move(rationale)};
}

}  // namespace kestrune::core
