// Turns a plain-language description into a suggested scheduled job with
// one call to the language model.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "llm/backend.h"
#include "scheduler/services.h"

namespace kestrune::core {

// The system message of every compilation (37 lines, no final line feed).
extern const std::string_view kJobCompilerPrompt;

// One request per call: the fixed system message and the description as the
// user message (model as given, no tools, temperature 0.1). The reply's text
// is gathered whole, a leading code fence ("```json" or "```") and the
// fences at its end removed, then read as exactly one JSON value; its "id"
// becomes a fresh hyphenated v4 UUID (replaced in place or added last) and
// the value is read as a job, nothing further validated or filled in.
// Errors: InvalidArgument "description must not be empty" (blank after
// trimming; no model call), Backend (the model's error text; partial text is
// dropped), Unparseable ("not valid JSON: ...", "not a valid ScheduledJob:
// ..."). Stores nothing, logs nothing.
class NlJobCompiler final : public scheduler::JobCompiler {
 public:
  NlJobCompiler(std::string model, std::shared_ptr<llm::LlmBackend> backend);

  boost::asio::awaitable<scheduler::CompiledJob> compile_job(std::string description) override;

 private:
  std::string model_;
  std::shared_ptr<llm::LlmBackend> backend_;
};

// Step of compile_job, exposed for its tests: the reply with white space and
// code fences removed as described above.
std::string clean_compiler_reply(std::string_view reply);

}  // namespace kestrune::core
