// Agent-authored skill proposals: the records, the error of every skill
// author operation, and the two stores under them.
//
// A proposal is a SkillManifest waiting for the owner's decision. The
// SQLite store keeps one row per proposal in `skill_proposals`: the manifest
// as compact JSON in `manifest_json` (read back from there alone), copies of
// its name, description and version in their own columns (the table's
// UNIQUE (name, version) rests on them), timestamps as RFC 3339 text with
// "+00:00". The settings reader looks at the first row of `tenant_settings`.
//
// Errors. Every operation throws SkillAuthorError. The stores produce
// DuplicateProposal (a uniqueness constraint), NotFound (decide found no
// row), NotPending (decide_pending found the row decided) and Other with the
// SQL layer's text, "decode manifest_json: ..." or "unknown proposal status
// ...".
//
// Sharing. Both stores hold only a share of the StorePool; each operation is
// one statement on a pooled connection, in autocommit mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::skill_author {

struct SkillManifest {
  std::string name;
  std::string description;
  std::string version;
  std::string system_prompt;
  std::vector<std::string> tool_allowlist;
  bool operator==(const SkillManifest&) const = default;
};

// Declaration order is part of the interface.
enum class SkillProposalStatus { Pending, Approved, Rejected, Installed };

std::string_view status_text(SkillProposalStatus status);
// Exact, case-sensitive; nullopt for any other text.
std::optional<SkillProposalStatus> parse_status(std::string_view text);

struct SkillProposal {
  std::string id;
  std::string proposed_by;
  SkillManifest manifest;
  SkillProposalStatus status = SkillProposalStatus::Pending;
  std::optional<std::string> reason;
  types::Timestamp created_at;
  std::optional<types::Timestamp> decided_at;
  std::optional<std::string> decided_by;
};

// Compact JSON: "name", "description", "version", "system_prompt",
// "tool_allowlist", in this order.
std::string manifest_json(const SkillManifest& manifest);
// The JSON value of a manifest (the same object as manifest_json).
types::Json manifest_value(const SkillManifest& manifest);
// Reads manifest_json text: the five keys required with their types, other
// keys ignored, a repeated key an error. Throws SkillAuthorError Other
// "decode manifest_json: <reader's message>".
SkillManifest decode_manifest(std::string_view text);

class SkillAuthorError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind {
    Disabled,
    InvalidManifest,
    GateDenied,
    DuplicateProposal,
    NotFound,
    YamlRender,
    SkillExists,
    NotPending,
    Other,
  };

  static SkillAuthorError disabled();
  static SkillAuthorError invalid_manifest(std::string text);
  static SkillAuthorError gate_denied(std::string text);
  static SkillAuthorError duplicate_proposal();
  static SkillAuthorError not_found();
  static SkillAuthorError yaml_render(std::string text);
  static SkillAuthorError skill_exists();
  static SkillAuthorError not_pending();
  static SkillAuthorError other(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The carried text (empty for the variants without one).
  const std::string& text() const noexcept { return text_; }
  types::Diag diagnostic() const override;

 private:
  SkillAuthorError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
};

class SkillProposalRepository {
 public:
  virtual ~SkillProposalRepository() = default;

  // Stores the record as given (nothing validated) and hands it back.
  virtual boost::asio::awaitable<SkillProposal> insert(SkillProposal proposal) = 0;
  virtual boost::asio::awaitable<std::optional<SkillProposal>> get(std::string id) = 0;
  // Newest first by the text of created_at; every proposal, or one status.
  virtual boost::asio::awaitable<std::vector<SkillProposal>> list(std::optional<SkillProposalStatus> status) = 0;
  // Sets status, decided_by and decided_at (now) whatever the current
  // status; the reason only when given. NotFound when no row has the id.
  virtual boost::asio::awaitable<SkillProposal> decide(std::string id, SkillProposalStatus status,
                                                       std::string decided_by,
                                                       std::optional<std::string> reason) = 0;
  // As decide, but only a pending proposal changes, in the same statement:
  // NotPending when the row exists and is decided, NotFound when none has
  // the id. Of two racing decisions, one wins.
  virtual boost::asio::awaitable<SkillProposal> decide_pending(std::string id, SkillProposalStatus status,
                                                               std::string decided_by,
                                                               std::optional<std::string> reason) = 0;
};

class TenantSettingsReader {
 public:
  virtual ~TenantSettingsReader() = default;
  // True exactly when the JSON string is "true".
  virtual boost::asio::awaitable<bool> allow_skill_authoring() = 0;
  // True when the JSON string reads "L3" after trimming, in any case.
  virtual boost::asio::awaitable<bool> sandbox_tier() = 0;
};

class SqliteSkillProposalRepository final : public SkillProposalRepository {
 public:
  explicit SqliteSkillProposalRepository(storage::StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<SkillProposal> insert(SkillProposal proposal) override;
  boost::asio::awaitable<std::optional<SkillProposal>> get(std::string id) override;
  boost::asio::awaitable<std::vector<SkillProposal>> list(std::optional<SkillProposalStatus> status) override;
  boost::asio::awaitable<SkillProposal> decide(std::string id, SkillProposalStatus status, std::string decided_by,
                                               std::optional<std::string> reason) override;
  boost::asio::awaitable<SkillProposal> decide_pending(std::string id, SkillProposalStatus status,
                                                       std::string decided_by,
                                                       std::optional<std::string> reason) override;

 private:
  storage::StorePool pool_;
};

class SqliteTenantSettingsReader final : public TenantSettingsReader {
 public:
  explicit SqliteTenantSettingsReader(storage::StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<bool> allow_skill_authoring() override;
  boost::asio::awaitable<bool> sandbox_tier() override;

 private:
  storage::StorePool pool_;
};

}  // namespace kestrune::skill_author
