/*
 * Turns each tool call of one model reply into a ToolCallOutcome. prepare_tool_call copies the
 * call into a PreparedCall and returns the lazy run_tool_call coroutine. That coroutine runs in a
 * fixed order: it rejects calls past the per-reply limit, asks the HotL gate, waits for an
 * operator verdict when the gate suspends, looks up the toolbox entry, and finally calls the
 * tool's client. Every wait races the turn's cancellation token, so a cancelled turn ends the call
 * with an error outcome instead of blocking. run_tool_calls awaits the coroutines together on the
 * caller's executor; the remaining functions render outcomes as tool messages and events.
 */
#include "agent/tool_exec.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "agent/cancellable_wait.h"
#include "log/log.h"

namespace kestrune::agent {

namespace {

constexpr std::string_view kToolLogTarget = "kestrune_agent::react";
// Returned both when the operator's verdict is Timeout and when the local deadline fires first.
constexpr std::string_view kSuspendedTimeoutText =
    "HotL suspended → timeout: operator did not decide before expires_at";
constexpr std::string_view kRegistryDroppedText = "HotL suspended → registry channel dropped";

// One call as prepare_tool_call leaves it: its own copies of everything but
// the toolbox entry, which the run keeps alive.
struct PreparedCall {
  std::string id;
  std::string name;
  std::string arguments;
  // Null when the toolbox has no tool of this name; run_tool_call checks it only after the gate
  // has been asked.
  const ToolboxEntry* entry = nullptr;
  std::shared_ptr<HotlGate> gate;
  AgentEventSender events;
  async::CancellationToken cancel;
  // Used only in the rejection message, so the model learns how many calls it asked for.
  std::size_t call_count = 0;
  // Set for zero-based positions at or past kMaxToolCallsPerReply; with 40 calls, positions 32 to
  // 39 are rejected.
  bool rejected = false;
};

// Copies id and name rather than moving them, so the call stays usable; output_text stays empty.
ToolCallOutcome failed(const PreparedCall& call, std::string error) {
  ToolCallOutcome out;
  out.id = call.id;
  out.name = call.name;
  out.error = std::move(error);
  out.ok = false;
  return out;
}

// Needs a non-null pointer, since rethrowing a null exception_ptr is undefined; callers pass only
// settled->error after testing it.
std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const types::Error& err) {
    return err.display();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

// The gate's answer; owns what the gate borrows, so it may be abandoned.
asio::awaitable<GateDecision> ask_gate(std::shared_ptr<HotlGate> gate, std::string scope, types::Json arguments) {
  co_return co_await gate->check_tool_call(std::move(scope), arguments, kToolCallGateAmount);
}

// The tool's answer; owns the client handle, so it may be abandoned.
asio::awaitable<CallToolResult> ask_tool(std::shared_ptr<McpClient> client, std::string name, types::Json arguments) {
  co_return co_await client->call_tool(std::move(name), std::move(arguments));
}

// The send is given the turn's cancellation token, so reporting a verdict takes part in the turn's
// cancellation.
asio::awaitable<void> send_resolved(PreparedCall& call, std::string escalation_id, HotlVerdict::Kind verdict,
                                    std::optional<std::string> decided_by, types::Timestamp recorded_at) {
  AgentEvent event = AgentEvent::HotlResolved(std::move(escalation_id), verdict, std::move(decided_by), recorded_at);
  co_await send_agent_event(call.events, std::move(event), call.cancel);
}

// Announces a suspended call and waits for the first of: the turn's
// cancellation, the operator's verdict (or the registry dropping it), the
// deadline. nullopt means the call may proceed; otherwise the error text.
asio::awaitable<std::optional<std::string>> await_operator_decision(PreparedCall& call, GateSuspend suspend) {
  using std::chrono::steady_clock;
  const auto steady_now = steady_clock::now();
  // A deadline already in the past clamps to zero rather than producing a negative duration.
  const auto remaining = suspend.deadline > steady_now ? suspend.deadline - steady_now : steady_clock::duration::zero();
  const types::Timestamp now = types::Timestamp::now();
  // The gate's wall-clock expires_at is used only when present and time remains; otherwise it is
  // now plus the remaining time, e.g. now + 30s for a deadline 30s ahead, or now itself when that
  // addition fails.
  const types::Timestamp expires_at =
      suspend.expires_at && remaining > steady_clock::duration::zero()
          ? *suspend.expires_at
          : now.plus(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining)).value_or(now);
  AgentEvent pending = AgentEvent::HotlPending(suspend.escalation_id, call.name, std::move(suspend.redacted_args),
                                               suspend.scope, expires_at);
  // The pending event carries the redacted arguments and is sent before any wait begins.
  co_await send_agent_event(call.events, std::move(pending), call.cancel);

  auto ex = co_await asio::this_coro::executor;
  // The timer runs on the steady-clock deadline, not on the wall-clock expires_at announced above.
  asio::steady_timer timer(ex, suspend.deadline);
  auto cancel_wait = call.cancel.wait();
  auto decision_wait = suspend.waiter.recv();
  // wait_for_one completes as soon as one operation finishes and cancels the other two.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(cancel_wait), asio::deferred),
                                                       asio::co_spawn(ex, std::move(decision_wait), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  // Each spawned coroutine yields an exception_ptr (plus a value for the decision), while the
  // timer yields an error_code.
  auto [order, cancel_error, decision_error, decision, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)cancel_error;

  // Fixed order on every wake-up: cancellation, then the decision, then the deadline.
  if (call.cancel.is_cancelled()) co_return std::string(kSuspensionCancelledText);

  std::optional<ResolvedDecision> resolved;
  bool dropped = false;
  // The decision coroutine finished on its own: either with a verdict, or with nullopt because the
  // registry dropped its sender.
  if (!decision_error) {
    if (decision) {
      resolved.emplace(std::move(*decision));
    } else {
      dropped = true;
    }
  } else if (auto waiting = suspend.waiter.try_recv()) {
    resolved.emplace(std::move(*waiting));
  }
  suspend.waiter.reset();  // stop listening before reporting

  if (resolved) {
    const HotlVerdict verdict = resolved->verdict;
    co_await send_resolved(call, suspend.escalation_id, verdict.kind, std::move(resolved->decided_by),
                           resolved->recorded_at);
    // An operator Timeout verdict yields the same text as the local deadline.
    switch (verdict.kind) {
      case HotlVerdict::Kind::Allow: co_return std::nullopt;
      case HotlVerdict::Kind::Deny: co_return fmt::format("HotL suspended → {}", verdict.reason);
      case HotlVerdict::Kind::Timeout: co_return std::string(kSuspendedTimeoutText);
    }
    // Reached only for a verdict kind outside the three enumerators.
    co_return std::string(kSuspendedTimeoutText);
  }
  if (dropped) {
    // A dropped registry is reported as a Deny with no decider, so the call fails closed.
    log::error(kToolLogTarget, "DecisionRegistry sender dropped without verdict — synthesising deny",
               {{"escalation_id", suspend.escalation_id}, {"tool", call.name}});
    co_await send_resolved(call, suspend.escalation_id, HotlVerdict::Kind::Deny, std::nullopt, types::Timestamp::now());
    co_return std::string(kRegistryDroppedText);
  }
  // The timer completed without error, so the deadline passed; a timer cancelled by the group
  // carries operation_aborted instead.
  if (!timer_error) {
    co_await send_resolved(call, suspend.escalation_id, HotlVerdict::Kind::Timeout, std::nullopt,
                           types::Timestamp::now());
    co_return std::string(kSuspendedTimeoutText);
  }
  // Nothing won: the wait itself was cancelled (the run's task is aborted).
  throw boost::system::system_error(asio::error::operation_aborted);
}

// Rejection is tested first, so over-limit calls never reach the gate or the tool.
asio::awaitable<ToolCallOutcome> run_tool_call(PreparedCall call) {
  if (call.rejected) {
    co_return failed(call, fmt::format("rejected: this turn requested {} tool calls; only the first {} run per turn. "
                                       "Re-issue the remaining calls in a follow-up turn.",
                                       call.call_count, kMaxToolCallsPerReply));
  }

  if (call.gate) {
    // For a tool named search the scope is tool_call.search.
    std::string scope = std::string(kToolCallScopePrefix) + call.name;
    auto asked = ask_gate(call.gate, std::move(scope), parse_tool_arguments(call.arguments));
    // A missing result means cancellation won before the gate answered.
    auto settled = co_await detail::wait_or_abandon(call.cancel, std::move(asked));
    if (!settled) co_return failed(call, std::string(kGateCancelledText));
    if (settled->error) {
      // Fail closed: a gate that cannot answer refuses.
      std::string why = error_text(settled->error);
      log::warn(kToolLogTarget, "HOTL gate check failed; denying the tool call", {{"tool", call.name}, {"error", why}});
      co_return failed(call, fmt::format("HOTL gate denied tool '{}': gate check failed: {}", call.name, why));
    }
    // Alternatives other than GateDeny and GateSuspend fall through and let the call proceed.
    GateDecision decision = std::move(*settled->value);
    if (auto* deny = std::get_if<GateDeny>(&decision)) {
      co_return failed(call, fmt::format("HOTL gate denied tool '{}': {}", call.name, deny->reason));
    }
    if (auto* suspend = std::get_if<GateSuspend>(&decision)) {
      // Moved out of the variant so await_operator_decision owns the waiter for the whole wait.
      GateSuspend held = std::move(*suspend);
      std::optional<std::string> refused = co_await await_operator_decision(call, std::move(held));
      if (refused) co_return failed(call, std::move(*refused));
    }
  }

  // The lookup comes after the gate, so an unknown tool is still checked and may still be
  // suspended first.
  if (call.entry == nullptr || !call.entry->client) {
    co_return failed(call, fmt::format("tool {} not in toolbox", call.name));
  }
  // The tool always gets the call's own arguments, never the redacted ones.
  auto run = ask_tool(call.entry->client, call.name, parse_tool_arguments(call.arguments));
  auto settled = co_await detail::wait_or_abandon(call.cancel, std::move(run));
  if (!settled) co_return failed(call, std::string(kToolCancelledText));
  // Failures to run the tool, such as a thrown McpError, become the outcome's error text.
  if (settled->error) co_return failed(call, error_text(settled->error));

  CallToolResult result = std::move(*settled->value);
  ToolCallOutcome out;
  out.id = std::move(call.id);
  out.name = std::move(call.name);
  // Copied before output_text takes the moved text, so a tool-reported failure appears in both
  // fields.
  if (result.is_error) out.error = result.text;
  out.ok = !result.is_error;
  out.output_text = std::move(result.text);
  co_return out;
}

}  // namespace

// Unparseable text such as abc is kept as the JSON string "abc" rather than dropped.
types::Json parse_tool_arguments(std::string_view text) {
  if (text.empty()) return types::Json::object();
  try {
    return types::parse_json(text);
  } catch (const std::exception&) {
    return types::Json(std::string(text));
  }
}

// Not itself a coroutine: every field is copied here and the toolbox lookup happens now, so the
// returned awaitable does not refer to context or call.
asio::awaitable<ToolCallOutcome> prepare_tool_call(const ToolCallContext& context, std::size_t index,
                                                   const types::ToolCall& call) {
  PreparedCall prepared;
  prepared.id = call.id;
  prepared.name = call.name;
  prepared.arguments = call.arguments;
  prepared.entry = context.toolbox.find(call.name);
  prepared.gate = context.gate;
  prepared.events = context.events;
  prepared.cancel = context.cancel;
  prepared.call_count = context.call_count;
  // Position 32 or higher is rejected, whatever the gate would say.
  prepared.rejected = index >= kMaxToolCallsPerReply;
  return run_tool_call(std::move(prepared));
}

asio::awaitable<std::vector<ToolCallOutcome>> run_tool_calls(std::vector<asio::awaitable<ToolCallOutcome>> calls) {
  std::vector<ToolCallOutcome> outcomes;
  // No calls and a single call skip spawning; the single one is simply awaited in place.
  if (calls.empty()) co_return outcomes;
  if (calls.size() == 1) {
    outcomes.push_back(co_await std::move(calls.front()));
    co_return outcomes;
  }
  // Every call is a coroutine on this strand: they interleave at their waits
  // and never run on two threads at once. The group forwards an abort of the
  // awaiting task to each of them.
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::move(calls.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(calls.size());
  for (auto& call : calls) ops.push_back(asio::co_spawn(ex, std::move(call), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // wait_for_all keeps values in spawn order, so outcomes match the reply's call order, not the
  // completion order.
  auto [order, errors, values] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& error : errors) {
    // An exception from any call is rethrown, and the outcomes of all the others are discarded.
    if (error) std::rethrow_exception(error);
  }
  outcomes = std::move(values);
  co_return outcomes;
}

std::string truncate_tool_output(std::string_view text) {
  if (text.size() <= kToolOutputLimitBytes) return std::string(text);
  std::size_t cut = kToolOutputLimitBytes;
  // Byte `cut` is the first one left out; while it continues a character,
  // that character straddles the limit and goes whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}\n… (tool result truncated to {} bytes of {} — narrow the query or read a specific range)",
                     text.substr(0, cut), kToolOutputLimitBytes, text.size());
}

std::string render_tool_message(const ToolCallOutcome& outcome) {
  // An empty successful output is replaced so the model never receives an empty tool message.
  if (outcome.ok) return outcome.output_text.empty() ? std::string("(no output)") : truncate_tool_output(outcome.output_text);
  types::Json body = types::Json::object();
  // An outcome without an error text falls back to "tool failed"; text is empty when the tool
  // never ran.
  body["error"] = outcome.error.value_or("tool failed");
  body["text"] = truncate_tool_output(outcome.output_text);
  return types::to_json_text(body);
}

AgentEvent::ToolCallFinished tool_call_finished_event(const ToolCallOutcome& outcome) {
  std::optional<std::string> output;
  // The event carries the full output; only the tool message is truncated.
  if (!outcome.output_text.empty()) output = outcome.output_text;
  return AgentEvent::ToolCallFinished(outcome.id, outcome.name, outcome.ok, outcome.error, std::move(output));
}

asio::awaitable<void> send_error_event_detached(AgentEventSender events, std::string message) {
  AgentEvent event = AgentEvent::Error(std::move(message));
  co_await send_agent_event(events, std::move(event));
  // The coroutine holds its own copy of the sender, and dropping it here releases its hold on the
  // channel.
  events.reset();
}

}  // namespace kestrune::agent
