// Deciding skill proposals: approve writes the skill file and records the
// proposal installed, reject records it rejected; each appends an audit
// entry. Built per request from AppState's handles.
//
// The decision is an update conditioned on "pending" (decide_pending), so of
// two racing decisions on one proposal exactly one succeeds and the other
// ends with NotPending; an approval that loses that race removes the skill
// file it had just created. The audit actor is "owner" (the routes sit
// behind owner authentication); the request's decider is stored on the
// proposal and goes into the details as "decided_by".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audit/audit_entry.h"
#include "skill_author/proposals.h"

namespace kestrune::skill_author {

// Where decisions are audited. Throws SkillAuthorError Other
// "audit append: <text>" when the entry cannot be appended.
class SkillAuthorAudit {
 public:
  virtual ~SkillAuthorAudit() = default;
  virtual boost::asio::awaitable<void> append(audit::AuditEntry entry) = 0;
};

class SkillAuthorService {
 public:
  SkillAuthorService(std::shared_ptr<SkillProposalRepository> proposals,
                     std::shared_ptr<TenantSettingsReader> settings, std::shared_ptr<SkillAuthorAudit> audit)
      : proposals_(std::move(proposals)), settings_(std::move(settings)), audit_(std::move(audit)) {}

  // Throws SkillAuthorError: NotFound, NotPending, SkillExists, YamlRender,
  // Other. The file is written on the blocking pool.
  boost::asio::awaitable<SkillProposal> approve(std::string id, std::string decided_by,
                                                std::filesystem::path skills_dir);
  boost::asio::awaitable<SkillProposal> reject(std::string id, std::string decided_by, std::string reason);

 private:
  boost::asio::awaitable<SkillProposal> pending(const std::string& id);

  std::shared_ptr<SkillProposalRepository> proposals_;
  std::shared_ptr<TenantSettingsReader> settings_;  // held, consulted by neither decision
  std::shared_ptr<SkillAuthorAudit> audit_;
};

}  // namespace kestrune::skill_author
