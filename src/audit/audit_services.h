// The read side of the audit log as the API sees it: listing a window of
// entries, verifying the whole chain, exporting a compliance bundle. Three
// interfaces, one implementation over the SQLite sink
// (audit/audit_bridge.h); the server holds them only when it has a signing
// key. Implementations are shared and may be called concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::audit {

// One listed entry; prev_hmac and hmac as 64 lowercase hex digits.
struct AuditEntryView {
  int64_t id = 0;
  types::Timestamp ts;
  std::string actor;
  std::string action;
  std::optional<std::string> resource;
  types::Json details;
  std::string prev_hmac;
  std::string hmac;
  bool operator==(const AuditEntryView&) const = default;
};

// The verifier's answer: ok with the number of rows walked, or the id of
// the first row at which the walk failed.
struct ChainVerification {
  bool ok = true;
  std::optional<uint64_t> verified_count;  // present exactly when ok
  std::optional<int64_t> broken_at;        // present exactly when !ok
  bool operator==(const ChainVerification&) const = default;
};

// Failure of listing or verifying. Display texts "audit backend: {}" and
// "invalid argument: {}"; the reader and verifier produce only Backend,
// holding the chain error's display text.
class AuditQueryError : public types::Error {
 public:
  enum class Kind { Backend, InvalidArgument };
  static AuditQueryError backend(std::string message, std::exception_ptr cause = nullptr);
  static AuditQueryError invalid_argument(std::string message);

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  AuditQueryError(Kind kind, std::string message, std::exception_ptr cause);
  Kind kind_;
  std::string message_;
};

class AuditReader {
 public:
  virtual ~AuditReader() = default;
  // Entries with since <= ts <= until (each bound optional), oldest id
  // first, at most `limit` (a negative limit is no limit). Throws
  // AuditQueryError.
  virtual asio::awaitable<std::vector<AuditEntryView>> list_audit_entries(std::optional<types::Timestamp> since,
                                                                         std::optional<types::Timestamp> until,
                                                                         int64_t limit) = 0;
};

class AuditVerifier {
 public:
  virtual ~AuditVerifier() = default;
  // Walks every row from the genesis link. A broken chain is an answer;
  // rows that cannot be read or decoded throw AuditQueryError.
  virtual asio::awaitable<ChainVerification> verify_audit_chain() = 0;
};

// What an export asks for. framework and format are taken as written (the
// exporter lowers ASCII letters itself); the window is inclusive.
struct AuditExportRequest {
  std::string framework;
  std::string format = "json";
  types::Timestamp from;
  types::Timestamp to;
};

// Failure of an export: the window's chain broke at a row, the request was
// refused before anything was read, or reading or rendering failed.
class AuditExportError : public types::Error {
 public:
  enum class Kind { ChainBroken, InvalidArgument, Backend };
  static AuditExportError chain_broken(int64_t first_broken_id, types::Timestamp first_broken_ts);
  static AuditExportError invalid_argument(std::string message);
  static AuditExportError backend(std::string message, std::exception_ptr cause = nullptr);

  Kind kind() const noexcept { return kind_; }
  // ChainBroken: the first row that failed verification.
  int64_t first_broken_id() const noexcept { return first_broken_id_; }
  const types::Timestamp& first_broken_ts() const noexcept { return first_broken_ts_; }
  // InvalidArgument and Backend: the text.
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  AuditExportError(Kind kind, std::string display, std::exception_ptr cause);
  Kind kind_;
  int64_t first_broken_id_ = 0;
  types::Timestamp first_broken_ts_;
  std::string message_;
};

class AuditExporter {
 public:
  virtual ~AuditExporter() = default;
  // The bundle rendered in the requested format (JSON, CSV or PDF bytes).
  // Throws AuditExportError.
  virtual asio::awaitable<std::string> export_compliance_bundle(AuditExportRequest request) = 0;
};

}  // namespace kestrune::audit
