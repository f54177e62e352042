// Fakes for turn tests: an audit sink that records, services of the turn
// (persona and team lookups, coding factory, HOTL enforcer), a message store
// that fails a chosen insert, and a tool source that lists its tools.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_loop/support.h"
#include "api/services/turn.h"
#include "api/services/turn_services.h"
#include "audit/audit_sink.h"
#include "hotl/enforcer.h"
#include "storage/repositories/messages.h"

namespace kestrune::testing_api {

// Records every entry before deciding the result, so a sink built to fail still keeps what was
// attempted and then returns a failure.
class RecordingSink final : public audit::HotlAuditSink {
 public:
  explicit RecordingSink(bool fail = false) : fail_(fail) {}
  std::string describe() const override { return "RecordingSink"; }
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    {
      std::lock_guard lk(mu_);
      entries_.push_back(std::move(entry));
    }
    if (fail_) co_return audit::AuditAppendResult::failure("disk full");
    co_return audit::AuditAppendResult::success();
  }
  // An empty action returns everything; otherwise only entries whose action matches exactly.
  std::vector<audit::AuditEntry> entries(std::string_view action = "") const {
    std::lock_guard lk(mu_);
    std::vector<audit::AuditEntry> out;
    for (const auto& e : entries_) {
      if (action.empty() || e.action == action) out.push_back(e);
    }
    return out;
  }

 private:
  bool fail_;
  mutable std::mutex mu_;
  std::vector<audit::AuditEntry> entries_;
};

// The stores as a turn reads them: only the session's persona and team.
class FakePersonas final : public personas::PersonaRepository {
 public:
  // Returned for any session id; with `fail` set the lookup throws instead.
  std::optional<personas::Persona> persona;
  bool fail = false;
  asio::awaitable<std::optional<personas::Persona>> persona_for_session(std::string) override {
    if (fail) throw std::runtime_error("personas table is locked");
    co_return persona;
  }
  // Every member a turn does not use throws logic_error, so touching one fails the test loudly.
  asio::awaitable<std::vector<personas::Persona>> list() override { co_return unused<std::vector<personas::Persona>>(); }
  asio::awaitable<personas::Persona> get(personas::Uuid) override { co_return unused<personas::Persona>(); }
  asio::awaitable<personas::Persona> create(personas::CreatePersonaRequest) override {
    co_return unused<personas::Persona>();
  }
  asio::awaitable<personas::Persona> update(personas::Uuid, personas::UpdatePersonaRequest) override {
    co_return unused<personas::Persona>();
  }
  asio::awaitable<void> archive(personas::Uuid) override { co_return unused<void>(); }
  asio::awaitable<personas::SessionPersona> attach_to_session(std::string, personas::Uuid) override {
    co_return unused<personas::SessionPersona>();
  }
  asio::awaitable<void> detach_from_session(std::string) override { co_return unused<void>(); }

 private:
  // Never returns. T only lets each override's co_return take an expression of the right type; for
  // void, `co_return unused<void>()` is a void expression.
  template <typename T>
  static T unused() {
    throw std::logic_error("not used by a turn");
  }
};

// Same pattern as FakePersonas: the session lookup returns `team` or throws when `fail` is set,
// and the rest throw logic_error.
class FakeTeams final : public personas::TeamRepository {
 public:
  std::optional<personas::Team> team;
  bool fail = false;
  asio::awaitable<std::optional<personas::Team>> team_for_session(std::string) override {
    if (fail) throw std::runtime_error("teams table is locked");
    co_return team;
  }
  asio::awaitable<std::vector<personas::Team>> list() override { co_return unused<std::vector<personas::Team>>(); }
  asio::awaitable<personas::Team> get(personas::Uuid) override { co_return unused<personas::Team>(); }
  asio::awaitable<personas::Team> create(personas::CreateTeamRequest) override { co_return unused<personas::Team>(); }
  asio::awaitable<personas::Team> update(personas::Uuid, personas::UpdateTeamRequest) override {
    co_return unused<personas::Team>();
  }
  asio::awaitable<void> archive(personas::Uuid) override { co_return unused<void>(); }
  asio::awaitable<personas::SessionTeam> attach_to_session(std::string, personas::Uuid) override {
    co_return unused<personas::SessionTeam>();
  }
  asio::awaitable<void> detach_from_session(std::string) override { co_return unused<void>(); }

 private:
  template <typename T>
  static T unused() {
    throw std::logic_error("not used by a turn");
  }
};

// Fills only the four given fields; the rest keep their defaults.
inline personas::Persona fake_persona(std::string name, std::string prompt,
                                      std::optional<std::vector<std::string>> allowlist, bool archived) {
  personas::Persona p;
  p.name = std::move(name);
  p.system_prompt = std::move(prompt);
  p.tool_allowlist = std::move(allowlist);
  p.archived = archived;
  return p;
}

inline personas::Team fake_team(std::string name, std::optional<std::string> glossary) {
  personas::Team t;
  t.name = std::move(name);
  t.glossary_md = std::move(glossary);
  return t;
}

// Every requested directory is recorded before anything else, so a failed build is still listed in
// `asked`. With `built` null the call throws; global_workspace returns `default_dir` unchanged.
class FakeCodingFactory final : public api::CodingToolboxFactory {
 public:
  std::optional<std::filesystem::path> default_dir;
  std::shared_ptr<const agent::Toolbox> built;  // null: building fails
  std::vector<std::string> asked;
  asio::awaitable<std::shared_ptr<const agent::Toolbox>> toolbox_for_working_dir(std::filesystem::path dir) override {
    asked.push_back(dir.string());
    if (!built) throw std::runtime_error("not a git repository");
    co_return built;
  }
  std::optional<std::filesystem::path> global_workspace() const override { return default_dir; }
};

// The verdict a test sets between requests that a server thread answers.
// The order runs through the client process (curl), which ThreadSanitizer
// cannot see, so the value is passed under a lock.
class VerdictSlot {
 public:
  // Assignment takes the lock, so a server thread reading through get() sees either the old or the
  // new value.
  VerdictSlot& operator=(std::optional<hotl::EnforcerVerdict> value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
    return *this;
  }
  // Clears the slot, so the enforcer's next call throws.
  void reset() { *this = std::nullopt; }
  std::optional<hotl::EnforcerVerdict> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<hotl::EnforcerVerdict> value_;
};

// Records each scope, then returns the slot's current verdict, or throws when the slot is empty.
// The amount argument is ignored.
class FakeEnforcer final : public hotl::HotlEnforcer {
 public:
  VerdictSlot verdict;  // none: throws
  std::vector<std::string> scopes;
  std::string debug() const override { return "FakeEnforcer"; }
  asio::awaitable<hotl::EnforcerVerdict> enforce(std::string scope, double) override {
    scopes.push_back(scope);
    std::optional<hotl::EnforcerVerdict> given = verdict.get();
    if (!given) throw std::runtime_error("ledger unreadable");
    co_return *given;
  }
};

// A message store handing every call to `inner`; test stores override only
// what they change. Batches go through the repository's own
// insert_messages (one insert_message each) unless overridden.
class ForwardingMessages : public storage::MessageRepository {
 public:
  // Every call moves its arguments on to `inner`, which must not be null.
  explicit ForwardingMessages(std::shared_ptr<storage::MessageRepository> inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> insert_message(storage::MessageRecord m) override {
    co_await inner_->insert_message(std::move(m));
  }
  asio::awaitable<std::vector<storage::MessageRecord>> list_messages(std::string s, int64_t l, int64_t o) override {
    co_return co_await inner_->list_messages(std::move(s), l, o);
  }
  asio::awaitable<int64_t> count_messages(std::string s) override { co_return co_await inner_->count_messages(s); }
  asio::awaitable<uint64_t> delete_session_messages(std::string s) override {
    co_return co_await inner_->delete_session_messages(s);
  }
  asio::awaitable<void> delete_message(std::string s, std::string m) override {
    co_await inner_->delete_message(std::move(s), std::move(m));
  }

 protected:
  std::shared_ptr<storage::MessageRepository> inner_;
};

// The real store, failing the n-th insert (1-based) with a Database error.
class FailingInserts final : public ForwardingMessages {
 public:
  FailingInserts(std::shared_ptr<storage::MessageRepository> inner, int fail_at)
      : ForwardingMessages(std::move(inner)), fail_at_(fail_at) {}
  // The counter rises on every call, the failing one included. With fail_at 2, the first insert
  // goes through, the second throws, and the third goes through again. Since the first call makes
  // it 1, a fail_at of 0 or below never matches.
  asio::awaitable<void> insert_message(storage::MessageRecord m) override {
    if (++inserts_ == fail_at_) throw storage::StorageError::invalid_argument("disk I/O error");
    co_await inner_->insert_message(std::move(m));
  }
  // Counts attempts, failed ones included.
  int inserts() const { return inserts_; }

 private:
  int fail_at_;
  std::atomic<int> inserts_{0};
};

// A tool source that lists the given tools (an MCP server's client).
class ListedTools final : public agent::McpClient {
 public:
  // Nothing is contacted. connect reports a fixed identity and list_tools returns the given list.
  // call_tool answers any name with a result whose first field is "mcp:" followed by that name.
  explicit ListedTools(std::vector<agent::ToolDescriptor> tools) : tools_(std::move(tools)) {}
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"listed", "1"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override { co_return tools_; }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::awaitable<agent::CallToolResult> call_tool(std::string name, types::Json) override {
    co_return agent::CallToolResult{"mcp:" + name, {}, false};
  }

 private:
  std::vector<agent::ToolDescriptor> tools_;
};

}  // namespace kestrune::testing_api
