/*
 * Validates an executive team and runs it. Every member works on the goal concurrently, each under
 * its own clock and its own child cancellation token. The members' ok findings then go to the lead
 * for one synthesis under a second clock. Progress goes out as OrchestrationEvent values on a
 * channel. A member or synthesis that fails or times out becomes a not-ok result instead of an
 * exception, so only cancellation escapes, and an uncancelled run sends exactly one Final event.
 */
#include "orchestrator/patterns/executive.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.h"
#include "async/task.h"
#include "types/ids.h"

namespace kestrune::orchestrator {

PatternConfigError::PatternConfigError(Kind kind, std::string display, types::Diag diag)
    : types::Error(std::move(display)), kind_(kind), diag_(std::move(diag)) {}

// Five members with a maximum of 4 give the display "too many members: 5 > max 4" and a
// TooManyMembers record holding count and max.
PatternConfigError PatternConfigError::too_many_members(size_t count, size_t max) {
  return {Kind::TooManyMembers, fmt::format("too many members: {} > max {}", count, max),
          types::Diag::record("TooManyMembers",
                              {{"count", types::Diag::uinteger(count)}, {"max", types::Diag::uinteger(max)}})};
}

PatternConfigError PatternConfigError::lead_not_member(const PersonaId& lead) {
  std::string id = types::uuid_to_string(lead);
  return {Kind::LeadNotMember, fmt::format("lead {} is not a member of the team", id),
          types::Diag::tuple("LeadNotMember", {types::Diag::raw(id)})};
}

types::Diag PatternConfigError::diagnostic() const { return diag_; }

ExecutivePattern::ExecutivePattern(std::shared_ptr<MemberRunner> runner, MemberRef lead,
                                   std::vector<MemberRef> members, PatternClocks clocks)
    : runner_(std::move(runner)), lead_(std::move(lead)), members_(std::move(members)), clocks_(clocks) {}

ExecutivePattern ExecutivePattern::create(std::shared_ptr<MemberRunner> runner, MemberRef lead,
                                          std::vector<MemberRef> members, size_t max_members, PatternClocks clocks) {
  // The size check runs before the lead check, so an oversized team is reported as such even when
  // the lead is also missing. The lead is matched by persona id only.
  if (members.size() > max_members) throw PatternConfigError::too_many_members(members.size(), max_members);
  bool lead_is_member = std::any_of(members.begin(), members.end(),
                                    [&](const MemberRef& m) { return m.persona_id == lead.persona_id; });
  if (!lead_is_member) throw PatternConfigError::lead_not_member(lead.persona_id);
  return ExecutivePattern(std::move(runner), std::move(lead), std::move(members), clocks);
}

namespace {

using Events = async::Sender<OrchestrationEvent>;

// Waits for room, hands the event over; a closed channel drops it.
async::Task<void> send_event(Events& events, OrchestrationEvent event) {
  // The delivery flag is ignored, so a run keeps going even when nobody listens.
  bool delivered = co_await events.send(std::move(event));
  (void)delivered;
}

async::Task<void> cancel_after(std::chrono::milliseconds limit, async::CancellationToken clock,
                               async::CancellationToken turn) {
  // The timer runs on the calling coroutine's executor.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  // The clock first: a turn that ends because of this cancel counts as timed out.
  clock.cancel();
  turn.cancel();
}

// Runs `work` until it ends or `limit` passes; on the clock, cancels `turn`
// and gives nothing.
template <typename T>
async::Task<std::optional<T>> under_clock(async::Task<T> work, async::CancellationToken turn,
                                          std::chrono::milliseconds limit) {
  // This token is separate from `turn`, so afterwards it tells whether the clock, and not
  // something else, ended the work.
  async::CancellationToken clock;
  auto ex = co_await asio::this_coro::executor;
  async::JoinHandle<void> timer = async::spawn_task(ex, cancel_after(limit, clock, turn));
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result = co_await async::until_cancelled(clock, std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  // Stops the timer once the work has ended, so it cannot cancel the turn later.
  timer.abort();
  // A fired clock wins over everything: even when the work threw after the cancel, the result is
  // nullopt and the exception is dropped.
  if (clock.is_cancelled()) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// The text a failed step reports: an OrchestratorError's display, anything
// else as an internal error. Cancellation of the run itself is rethrown.
std::string failure_text(const std::exception_ptr& error) {
  // Run cancellation is not a step failure; it propagates out of the step and from there out of
  // the run.
  if (async::is_cancellation(error)) std::rethrow_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const OrchestratorError& e) {
    // An OrchestratorError keeps its own display. Other exceptions get the internal prefix: a
    // std::runtime_error "boom" gives "internal orchestrator error: boom".
    return e.what();
  } catch (const std::exception& e) {
    return OrchestratorError::internal(e.what()).what();
  } catch (...) {
    return OrchestratorError::internal("unknown failure").what();
  }
}

async::Task<MemberOutcome> member_step(std::shared_ptr<MemberRunner> runner, MemberRef member, std::string goal,
                                       Events events, async::CancellationToken turn,
                                       std::chrono::milliseconds limit) {
  OrchestrationEvent started = MemberStarted{member.persona_id};
  co_await send_event(events, std::move(started));
  MemberOutcome outcome;
  std::exception_ptr failure;
  try {
    auto work = runner->run_member(member, goal, turn);
    std::optional<MemberOutcome> done = co_await under_clock(std::move(work), turn, limit);
    // A clock timeout becomes a not-ok outcome carrying the kMemberTimedOut text.
    outcome = done ? std::move(*done) : MemberOutcome{kMemberTimedOut, member.persona_id, false};
  } catch (...) {
    failure = std::current_exception();
  }
  // A thrown failure becomes a not-ok outcome carrying its text. A cancellation rethrows from
  // failure_text instead, before MemberCompleted is sent.
  if (failure) outcome = MemberOutcome{failure_text(failure), member.persona_id, false};
  OrchestrationEvent completed = MemberCompleted{member.persona_id, outcome.ok};
  co_await send_event(events, std::move(completed));
  // Drops this step's copy of the sender once its last event has gone out.
  events.reset();
  co_return outcome;
}

async::Task<Final> synthesis_step(std::shared_ptr<MemberRunner> runner, MemberRef lead,
                                  std::vector<MemberOutcome> findings, std::string goal,
                                  async::CancellationToken turn, std::chrono::milliseconds limit) {
  std::exception_ptr failure;
  try {
    auto work = runner->synthesize(lead, std::move(findings), goal, turn);
    std::optional<std::string> answer = co_await under_clock(std::move(work), turn, limit);
    // A synthesis timeout gives a not-ok Final with kSynthesisTimedOut; the caller fills in
    // failed_members.
    if (!answer) co_return Final{false, kSynthesisTimedOut, {}};
    co_return Final{true, std::move(*answer), {}};
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Final{false, failure_text(failure), {}};
}

}  // namespace

async::Task<void> ExecutivePattern::run(ExecutivePattern pattern, std::string goal, Events events,
                                        async::CancellationToken cancel) {
  OrchestrationEvent started = RunStarted{pattern.members_.size()};
  co_await send_event(events, std::move(started));

  auto ex = co_await asio::this_coro::executor;
  std::vector<async::JoinHandle<MemberOutcome>> steps;
  for (const MemberRef& member : pattern.members_) {
    // All members start at once, each with its own child of the run's token and the member clock.
    steps.push_back(async::spawn_task(ex, member_step(pattern.runner_, member, goal, events, cancel.child(),
                                                      pattern.clocks_.member)));
  }
  std::vector<MemberOutcome> outcomes;
  try {
    // Steps are joined in member order, so outcomes, and with them the findings and failed ids,
    // keep team order even though steps finish in any order.
    for (auto& step : steps) {
      MemberOutcome outcome = co_await step.join();
      outcomes.push_back(std::move(outcome));
    }
  } catch (...) {
    // If a join throws, for example on run cancellation, every step is aborted before the
    // exception leaves the run.
    for (auto& step : steps) step.abort();
    throw;
  }

  std::vector<MemberOutcome> ok;
  std::vector<PersonaId> failed;
  for (MemberOutcome& o : outcomes) {
    if (o.ok) {
      ok.push_back(std::move(o));
    } else {
      failed.push_back(o.persona_id);
    }
  }
  // With no usable finding, the synthesis is skipped and the run ends with kAllMembersFailed
  // listing every member.
  if (ok.empty()) {
    OrchestrationEvent all_failed = Final{false, kAllMembersFailed, std::move(failed)};
    co_await send_event(events, std::move(all_failed));
    co_return;
  }
  OrchestrationEvent synthesis = SynthesisStarted{ok.size()};
  co_await send_event(events, std::move(synthesis));
  Final final_event = co_await synthesis_step(pattern.runner_, pattern.lead_, std::move(ok), goal, cancel.child(),
                                              pattern.clocks_.synthesis);
  // The failed ids are attached here, whether or not the synthesis succeeded.
  final_event.failed_members = std::move(failed);
  OrchestrationEvent last = std::move(final_event);
  co_await send_event(events, std::move(last));
}

}  // namespace kestrune::orchestrator
