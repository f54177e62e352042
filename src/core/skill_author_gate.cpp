/*
 * Implements the skill-author gate by reporting each check to the HOTL enforcer as one use under
 * the given scope, and turning any enforcer failure or non-Allow verdict into a
 * SkillAuthorRefusal.
 */
#include "core/skill_author_gate.h"

#include "async/awaitable.h"

namespace kestrune::core {

EnforcerSkillAuthorGate::EnforcerSkillAuthorGate(std::shared_ptr<hotl::HotlEnforcer> enforcer)
    : enforcer_(std::move(enforcer)) {}

asio::awaitable<void> EnforcerSkillAuthorGate::check(std::string scope) {
  constexpr double kAmount = 1.0;
  std::optional<hotl::EnforcerVerdict> verdict;
  std::optional<std::string> failure;
  try {
    verdict = co_await enforcer_->enforce(std::move(scope), kAmount);
  } catch (const std::exception& e) {
    // Cancellation is rethrown as is, so an aborted request is not reported as an infrastructure
    // refusal.
    if (async::is_cancellation(std::current_exception())) throw;
    failure = std::string("hotl infra: ") + e.what();
  }
  if (failure) throw api::SkillAuthorRefusal(std::move(*failure));
  // The verdict is always set here, because the failure path above has already thrown.
  if (verdict->kind != hotl::EnforcerVerdict::Kind::Allow) throw api::SkillAuthorRefusal(std::move(verdict->reason));
}

}  // namespace kestrune::core
