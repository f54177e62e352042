/*
 * Builds the orchestrator's error values, each holding a kind, its bare text and a display made of
 * a fixed prefix plus that text. Also turns each progress-event variant into a JSON object tagged
 * by "type", through a visitor.
 */
#include "orchestrator/orchestration.h"

#include "types/ids.h"

namespace kestrune::orchestrator {

OrchestratorError::OrchestratorError(Kind kind, std::string text, std::string display)
    : types::Error(std::move(display)), kind_(kind), text_(std::move(text)) {}

OrchestratorError OrchestratorError::planner(std::string text) {
  std::string display = "planner error: " + text;
  // The display is built before `text` is moved into the error, so both the display and the stored
  // text keep the full wording.
  return {Kind::Planner, std::move(text), std::move(display)};
}
OrchestratorError OrchestratorError::worker(std::string text) {
  std::string display = "worker failed: " + text;
  return {Kind::Worker, std::move(text), std::move(display)};
}
OrchestratorError OrchestratorError::budget_exhausted(std::string text) {
  std::string display = "budget exhausted: " + text;
  return {Kind::BudgetExhausted, std::move(text), std::move(display)};
}
OrchestratorError OrchestratorError::internal(std::string text) {
  std::string display = "internal orchestrator error: " + text;
  return {Kind::Internal, std::move(text), std::move(display)};
}

types::Diag OrchestratorError::diagnostic() const {
  static constexpr const char* kNames[] = {"Planner", "Worker", "BudgetExhausted", "Internal"};
  // Indexed by the kind's position in its enum, so these names must stay in declaration order.
  // Kind::Worker, at position 1, gives the diagnostic Worker(text).
  return types::Diag::tuple(kNames[static_cast<int>(kind_)], {types::Diag::text(text_)});
}

namespace {

// Every event object starts with its "type" member.
types::Json tagged(const char* type) {
  types::Json out = types::Json::object();
  out["type"] = type;
  return out;
}

struct EventJson {
  types::Json operator()(const RunStarted& e) const {
    types::Json out = tagged("run_started");
    out["members"] = e.members;
    return out;
  }
  types::Json operator()(const MemberStarted& e) const {
    types::Json out = tagged("member_started");
    out["id"] = types::uuid_to_string(e.id);
    return out;
  }
  types::Json operator()(const MemberCompleted& e) const {
    types::Json out = tagged("member_completed");
    out["id"] = types::uuid_to_string(e.id);
    out["ok"] = e.ok;
    return out;
  }
  types::Json operator()(const SynthesisStarted& e) const {
    types::Json out = tagged("synthesis_started");
    out["ok_members"] = e.ok_members;
    return out;
  }
  types::Json operator()(const Final& e) const {
    types::Json out = tagged("final");
    out["ok"] = e.ok;
    out["text"] = e.text;
    types::Json failed = types::Json::array();
    // Ids go out as UUID text. An empty list still yields an empty array rather than leaving the
    // key out.
    for (const PersonaId& id : e.failed_members) failed.push_back(types::uuid_to_string(id));
    out["failed_members"] = std::move(failed);
    return out;
  }
};

}  // namespace

// std::visit picks the EventJson overload that matches the event's current alternative.
types::Json orchestration_event_json(const OrchestrationEvent& event) { return std::visit(EventJson{}, event); }

}  // namespace kestrune::orchestrator
