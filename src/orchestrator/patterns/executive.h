// The executive pattern: every member of a team works the goal at the same
// time, each under its own clock; the usable answers go to the lead, whose
// one more turn synthesises them into the final answer.
//
//   auto pattern = ExecutivePattern::create(runner, lead, members, 8);
//   auto [tx, rx] = async::make_channel<OrchestrationEvent>(64);
//   spawn_task(ex, ExecutivePattern::run(std::move(pattern), goal, std::move(tx), cancel));
//
// Events, in order: RunStarted; per member MemberStarted then
// MemberCompleted (members interleave as they progress); SynthesisStarted
// when at least one member's answer is usable; Final last. The run never
// stops for a closed or slow event channel (a full channel makes the
// sending step wait; a closed one drops the event).
//
// A member's clock starts once its MemberStarted has been handed over; when
// it runs out, the member's turn token is cancelled (so its turn stops
// calling the model and tools) and the member counts as failed. The same
// holds for the synthesis.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/cancellation.h"
#include "async/channel.h"
#include "orchestrator/orchestration.h"
#include "types/error.h"

namespace kestrune::orchestrator {

// The time limits of one member's turn and of the synthesis.
struct PatternClocks {
  std::chrono::milliseconds member = std::chrono::seconds(600);
  std::chrono::milliseconds synthesis = std::chrono::seconds(600);
};

class PatternConfigError : public types::Error {
 public:
  enum class Kind { TooManyMembers, LeadNotMember };

  // "too many members: <count> > max <max>"
  static PatternConfigError too_many_members(size_t count, size_t max);
  // "lead <id> is not a member of the team"
  static PatternConfigError lead_not_member(const PersonaId& lead);

  Kind kind() const noexcept { return kind_; }
  types::Diag diagnostic() const override;

 private:
  PatternConfigError(Kind kind, std::string display, types::Diag diag);
  Kind kind_;
  types::Diag diag_;
};

class ExecutivePattern {
 public:
  // Checks, in this order: more members than `max_members` (as many is
  // fine), then a lead whose id is no member's. Throws PatternConfigError.
  static ExecutivePattern create(std::shared_ptr<MemberRunner> runner, MemberRef lead, std::vector<MemberRef> members,
                                 size_t max_members, PatternClocks clocks = {});

  // Runs the team on `goal`; ends once Final has been handed to (or refused
  // by) `events`, having released every sender it held. `cancel` is the
  // run's token: each member and the synthesis get a child of it.
  static async::Task<void> run(ExecutivePattern pattern, std::string goal, async::Sender<OrchestrationEvent> events,
                               async::CancellationToken cancel);

  const MemberRef& lead() const noexcept { return lead_; }
  const std::vector<MemberRef>& members() const noexcept { return members_; }

 private:
  ExecutivePattern(std::shared_ptr<MemberRunner> runner, MemberRef lead, std::vector<MemberRef> members,
                   PatternClocks clocks);

  std::shared_ptr<MemberRunner> runner_;
  MemberRef lead_;
  std::vector<MemberRef> members_;
  PatternClocks clocks_;
};

// The fixed texts of failed steps.
inline constexpr const char* kMemberTimedOut = "member run timed out after 600s";
inline constexpr const char* kSynthesisTimedOut = "synthesis timed out after 600s";
inline constexpr const char* kAllMembersFailed = "all members failed; nothing to synthesize";

}  // namespace kestrune::orchestrator
