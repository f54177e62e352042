// The HOTL check offered to skill authoring: may this scope proceed? The
// skill-proposal routes require the gate to be present (AppState
// .skill_author_gate, wired only with an audit sink); serve's implementation
// is core::EnforcerSkillAuthorGate.
#pragma once

#include <string>

#include "async/awaitable.h"
#include "types/error.h"

namespace kestrune::api {

// A refusal; what() is its whole text.
class SkillAuthorRefusal : public types::Error {
 public:
  explicit SkillAuthorRefusal(std::string text);
  types::Diag diagnostic() const override;
};

// Shared by every request; implementations hold no state of their own.
class SkillAuthorGate {
 public:
  virtual ~SkillAuthorGate() = default;
  // Returns when the scope may proceed; throws SkillAuthorRefusal otherwise.
  virtual asio::awaitable<void> check(std::string scope) = 0;
};

}  // namespace kestrune::api
