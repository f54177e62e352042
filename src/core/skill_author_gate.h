// The skill-author gate over the server's HOTL enforcer.
#pragma once

#include <memory>

#include "api/services/skill_author_gate.h"
#include "hotl/enforcer.h"

namespace kestrune::core {

// check(scope) reports one use of amount 1.0 under the scope, unchanged, and
// maps the verdict: Allow passes; Escalate and Deny refuse with their reason
// unchanged (no escalation is raised, nothing waits); an enforcer failure
// refuses with "hotl infra: " and its text. Writes no log line and no audit
// entry.
class EnforcerSkillAuthorGate final : public api::SkillAuthorGate {
 public:
  explicit EnforcerSkillAuthorGate(std::shared_ptr<hotl::HotlEnforcer> enforcer);

  asio::awaitable<void> check(std::string scope) override;

 private:
  std::shared_ptr<hotl::HotlEnforcer> enforcer_;
};

}  // namespace kestrune::core
