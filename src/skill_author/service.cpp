/*
 * Carries out the owner's decisions on skill proposals. Both approve and reject load the proposal
 * through pending(), switch it with decide_pending, then append an audit entry built by
 * decision_entry. Approve writes the skill file on the blocking pool before the status change, so
 * the proposal is only marked Installed after its file exists. If any step throws, the later steps
 * do not run.
 */
#include "skill_author/service.h"

#include <unistd.h>

#include "async/runtime.h"
#include "skill_author/skill_file.h"
#include "types/utf8.h"

namespace kestrune::skill_author {

namespace asio = boost::asio;

namespace {

audit::AuditEntry decision_entry(std::string action, const SkillManifest& m, types::Json details) {
  audit::AuditEntry entry;
  entry.actor = "owner";
  entry.action = std::move(action);
  entry.resource = "skill:" + m.name + "@" + m.version;
  entry.details = std::move(details);
  entry.ts = types::Timestamp::now();
  return entry;
}

}  // namespace

// This early check gives NotFound or NotPending before any file is written. decide_pending still
// guards against a decision that lands between this read and the update.
asio::awaitable<SkillProposal> SkillAuthorService::pending(const std::string& id) {
  auto found = co_await proposals_->get(id);
  if (!found) throw SkillAuthorError::not_found();
  if (found->status != SkillProposalStatus::Pending) throw SkillAuthorError::not_pending();
  co_return std::move(*found);
}

asio::awaitable<SkillProposal> SkillAuthorService::approve(std::string id, std::string decided_by,
                                                           std::filesystem::path skills_dir) {
  SkillProposal proposal = co_await pending(id);
  std::filesystem::path path = skill_file_path(skills_dir, proposal.manifest);
  // Any exception from the write ends approve here, with the proposal still pending and no audit
  // entry appended.
  co_await async::run_blocking([&] { write_skill_file(path, proposal.manifest); });
  SkillProposal decided;
  try {
    decided = co_await proposals_->decide_pending(id, SkillProposalStatus::Installed, decided_by, std::nullopt);
  } catch (const SkillAuthorError& e) {
    // Another decision won: the file just created exclusively is ours.
    if (e.kind() == SkillAuthorError::Kind::NotPending) ::unlink(path.c_str());
    // The exception is rethrown unchanged, so the caller sees the repository's own kind
    // (NotPending, NotFound or Other).
    throw;
  }
  types::Json details = types::Json::object();
  details["proposal_id"] = id;
  details["name"] = proposal.manifest.name;
  details["version"] = proposal.manifest.version;
  // The details carry the written path as text, next to the name and version that also form the
  // resource.
  details["path"] = types::path_text(path);
  details["decided_by"] = decided_by;
  co_await audit_->append(decision_entry("skill.approve", proposal.manifest, std::move(details)));
  co_return decided;
}

asio::awaitable<SkillProposal> SkillAuthorService::reject(std::string id, std::string decided_by,
                                                          std::string reason) {
  SkillProposal proposal = co_await pending(id);
  // The manifest for the audit resource comes from the copy read before the update. The reason is
  // stored on the proposal and also goes into the details.
  SkillProposal decided = co_await proposals_->decide_pending(id, SkillProposalStatus::Rejected, decided_by, reason);
  types::Json details = types::Json::object();
  details["proposal_id"] = id;
  details["reason"] = reason;
  details["decided_by"] = decided_by;
  co_await audit_->append(decision_entry("skill.reject", proposal.manifest, std::move(details)));
  co_return decided;
}

}  // namespace kestrune::skill_author
