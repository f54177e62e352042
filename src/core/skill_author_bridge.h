// The audit adapter of skill decisions: appends through the server's
// SqliteAuditSink; an audit error becomes SkillAuthorError Other
// "audit append: <text>".
#pragma once

#include <memory>

#include "audit/sqlite_sink.h"
#include "skill_author/service.h"

namespace kestrune::core {
struct ServeContext;
// Serve's slot (with an audit sink and the pool): the proposal store, the
// tenant settings reader and this adapter into AppState.
void fill_skill_authoring(ServeContext& ctx);

}  // namespace kestrune::core

namespace kestrune::core {

class SinkSkillAuthorAudit final : public skill_author::SkillAuthorAudit {
 public:
  explicit SinkSkillAuthorAudit(std::shared_ptr<const audit::SqliteAuditSink> sink) : sink_(std::move(sink)) {}

  boost::asio::awaitable<void> append(audit::AuditEntry entry) override;

 private:
  std::shared_ptr<const audit::SqliteAuditSink> sink_;
};

// Serve's slot (with an audit sink and the pool): the proposal store, the
// tenant settings reader and this adapter into AppState.
void fill_skill_authoring(ServeContext& ctx);

}  // namespace kestrune::core
