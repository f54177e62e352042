// The error of the audit log's chain: its writer, reader and verifier.
//
// Display texts (what()):
//   HmacMismatch(id)     "hmac mismatch at row id {id}"
//   LinkBroken(a, b)     "chain broken between {a} and {b}"
//   Canonical(text)      "canonical encoding failed: {text}"
//   Database(error)      "db: {error}"; the database error is the cause
//   InvalidHmacLength    "invalid hmac length"
// Callers that hand an audit failure across a component boundary pass the
// display text, not the error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "types/error.h"

namespace kestrune::audit {

class AuditError : public types::Error {
 public:
  enum class Kind { HmacMismatch, LinkBroken, Canonical, Database, InvalidHmacLength };

  static AuditError hmac_mismatch(int64_t row_id);
  static AuditError link_broken(int64_t previous_row_id, int64_t row_id);
  static AuditError canonical(std::string message);
  // `message` is the database error's display text; `cause` the error
  // itself when there is one (its diagnostic form is used for ours).
  static AuditError database(std::string message, std::exception_ptr cause = nullptr);
  static AuditError invalid_hmac_length();

  Kind kind() const { return kind_; }
  // HmacMismatch: the row; LinkBroken: the later row (whose link is wrong).
  int64_t row_id() const { return row_id_; }
  // LinkBroken: the row before it; 0 when the first row's link is wrong.
  int64_t previous_row_id() const { return previous_row_id_; }
  // Canonical and Database: the message inside the display text.
  const std::string& message() const { return message_; }

  types::Diag diagnostic() const override;

 private:
  AuditError(Kind kind, std::string display, std::exception_ptr cause);
  Kind kind_;
  int64_t row_id_ = 0;
  int64_t previous_row_id_ = 0;
  std::string message_;
};

}  // namespace kestrune::audit
