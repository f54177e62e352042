/*
 * Builds each kind of chain error with its display text and sets only the fields that kind
 * reports. diagnostic() turns the kind and those fields into a tuple.
 */
#include "audit/audit_error.h"

#include <fmt/format.h>

namespace kestrune::audit {

AuditError::AuditError(Kind kind, std::string display, std::exception_ptr cause)
    : types::Error(std::move(display), std::move(cause)), kind_(kind) {}

AuditError AuditError::hmac_mismatch(int64_t row_id) {
  // The constructor takes only kind, display and cause, so row ids are set afterwards.
  AuditError e(Kind::HmacMismatch, fmt::format("hmac mismatch at row id {}", row_id), nullptr);
  e.row_id_ = row_id;
  return e;
}

AuditError AuditError::link_broken(int64_t previous_row_id, int64_t row_id) {
  AuditError e(Kind::LinkBroken, fmt::format("chain broken between {} and {}", previous_row_id, row_id), nullptr);
  e.previous_row_id_ = previous_row_id;
  e.row_id_ = row_id;
  return e;
}

AuditError AuditError::canonical(std::string message) {
  AuditError e(Kind::Canonical, "canonical encoding failed: " + message, nullptr);
  // message_ keeps the text without the display prefix, which is what message() returns.
  e.message_ = std::move(message);
  return e;
}

AuditError AuditError::database(std::string message, std::exception_ptr cause) {
  AuditError e(Kind::Database, "db: " + message, std::move(cause));
  e.message_ = std::move(message);
  return e;
}

AuditError AuditError::invalid_hmac_length() {
  return AuditError(Kind::InvalidHmacLength, "invalid hmac length", nullptr);
}

types::Diag AuditError::diagnostic() const {
  using types::Diag;
  switch (kind_) {
    case Kind::HmacMismatch: return Diag::tuple("HmacMismatch", {Diag::integer(row_id_)});
    case Kind::LinkBroken:
      return Diag::tuple("LinkBroken", {Diag::integer(previous_row_id_), Diag::integer(row_id_)});
    case Kind::Canonical: return Diag::tuple("Canonical", {Diag::text(message_)});
    case Kind::Database:
      // When a cause is present, its debug form is used in place of the stored text.
      return Diag::tuple("Database", {cause() ? Diag::raw(types::debug_of(cause())) : Diag::text(message_)});
    case Kind::InvalidHmacLength: return Diag::tuple("InvalidHmacLength");
  }
  // Reached only when kind_ holds no listed enumerator. The switch has no default, so a new kind
  // left unhandled can be flagged at compile time.
  return Diag::tuple("AuditError");
}

}  // namespace kestrune::audit
