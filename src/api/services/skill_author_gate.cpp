/*
 * Builds the skill-author refusal from its text and describes it as a one-field tuple tagged with
 * its name.
 */
#include "api/services/skill_author_gate.h"

namespace kestrune::api {

SkillAuthorRefusal::SkillAuthorRefusal(std::string text) : types::Error(std::move(text)) {}

types::Diag SkillAuthorRefusal::diagnostic() const {
  return types::Diag::tuple("SkillAuthorRefusal", {types::Diag::text(display())});
}

}  // namespace kestrune::api
