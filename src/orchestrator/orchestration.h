// The vocabulary of an orchestrated team run: who takes part, what one
// member's part yields, the interface that does the members' work, the run's
// errors and its progress events.
//
// A pattern (patterns/) drives the run and knows nothing of personas, models
// or the web API: the work on a member is delegated to a MemberRunner, which
// the API side implements.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "async/awaitable.h"
#include "async/cancellation.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::orchestrator {

using PersonaId = std::array<uint8_t, 16>;

// One participant of a run: the persona's name when the run was set up and
// its id.
struct MemberRef {
  std::string name;
  PersonaId persona_id{};
};

// One member's part: its final answer (or the text of its failure), and
// whether the answer is usable as a finding.
struct MemberOutcome {
  std::string text;
  PersonaId persona_id{};
  bool ok = false;
};

// Every variant carries one text; the display is a fixed prefix and the text.
class OrchestratorError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind { Planner, Worker, BudgetExhausted, Internal };

  static OrchestratorError planner(std::string text);          // "planner error: {}"
  static OrchestratorError worker(std::string text);           // "worker failed: {}"
  static OrchestratorError budget_exhausted(std::string text); // "budget exhausted: {}"
  static OrchestratorError internal(std::string text);         // "internal orchestrator error: {}"

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  types::Diag diagnostic() const override;

 private:
  OrchestratorError(Kind kind, std::string text, std::string display);
  Kind kind_;
  std::string text_;
};

// Does the work of a run. Shared by every member step and the synthesis;
// both operations may run concurrently. Each is handed the token of its own
// turn: a child of the run's token that the pattern also cancels when the
// step's clock runs out. Failures are OrchestratorError.
class MemberRunner {
 public:
  virtual ~MemberRunner() = default;
  virtual async::Task<MemberOutcome> run_member(MemberRef member, std::string goal,
                                                async::CancellationToken cancel) = 0;
  // The final answer from the ok findings, in member order.
  virtual async::Task<std::string> synthesize(MemberRef lead, std::vector<MemberOutcome> findings, std::string goal,
                                              async::CancellationToken cancel) = 0;
};

struct RunStarted {
  uint64_t members = 0;
};
struct MemberStarted {
  PersonaId id{};
};
struct MemberCompleted {
  PersonaId id{};
  bool ok = false;
};
struct SynthesisStarted {
  uint64_t ok_members = 0;
};
struct Final {
  bool ok = false;
  std::string text;
  std::vector<PersonaId> failed_members;
};

using OrchestrationEvent = std::variant<RunStarted, MemberStarted, MemberCompleted, SynthesisStarted, Final>;

// {"type": "run_started" | "member_started" | "member_completed" |
// "synthesis_started" | "final", then the variant's fields in order}; ids as
// 36-character lower-case hyphenated text.
types::Json orchestration_event_json(const OrchestrationEvent& event);

}  // namespace kestrune::orchestrator
