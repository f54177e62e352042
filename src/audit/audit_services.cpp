/*
 * Builds the error types of the audit read side. An AuditQueryError's display text carries a
 * prefix chosen by its kind, while message() and the diagnostic keep the bare text. An
 * AuditExportError shows the message as given for InvalidArgument and Backend; for ChainBroken it
 * formats the row id and timestamp, and it also keeps both as fields for the structured
 * diagnostic.
 */
#include "audit/audit_services.h"

#include <fmt/format.h>

namespace kestrune::audit {

// The prefix is added only to the text passed to the base class: backend("db: locked") displays
// "audit backend: db: locked", while message() returns "db: locked".
AuditQueryError::AuditQueryError(Kind kind, std::string message, std::exception_ptr cause)
    : types::Error((kind == Kind::Backend ? "audit backend: " : "invalid argument: ") + message, std::move(cause)),
      kind_(kind),
      message_(std::move(message)) {}

AuditQueryError AuditQueryError::backend(std::string message, std::exception_ptr cause) {
  return AuditQueryError(Kind::Backend, std::move(message), std::move(cause));
}

AuditQueryError AuditQueryError::invalid_argument(std::string message) {
  return AuditQueryError(Kind::InvalidArgument, std::move(message), nullptr);
}

types::Diag AuditQueryError::diagnostic() const {
  using types::Diag;
  // The diagnostic uses the bare message, not the prefixed display text.
  return Diag::tuple(kind_ == Kind::Backend ? "Backend" : "InvalidArgument", {Diag::text(message_)});
}

AuditExportError::AuditExportError(Kind kind, std::string display, std::exception_ptr cause)
    : types::Error(std::move(display), std::move(cause)), kind_(kind) {}

AuditExportError AuditExportError::chain_broken(int64_t first_broken_id, types::Timestamp first_broken_ts) {
  // The constructor takes only the display text, so the id and timestamp are set on the object
  // after it is built.
  AuditExportError e(Kind::ChainBroken,
                     fmt::format("audit chain broken at row id {} ({})", first_broken_id,
                                 types::format_rfc3339(first_broken_ts, types::FractionDigits::Auto)),
                     nullptr);
  e.first_broken_id_ = first_broken_id;
  e.first_broken_ts_ = first_broken_ts;
  return e;
}

AuditExportError AuditExportError::invalid_argument(std::string message) {
  // The display text is copied from `message` before `message` is moved into message_; swapping
  // the two would leave the display text empty.
  AuditExportError e(Kind::InvalidArgument, message, nullptr);
  e.message_ = std::move(message);
  return e;
}

AuditExportError AuditExportError::backend(std::string message, std::exception_ptr cause) {
  AuditExportError e(Kind::Backend, message, std::move(cause));
  e.message_ = std::move(message);
  return e;
}

types::Diag AuditExportError::diagnostic() const {
  using types::Diag;
  switch (kind_) {
    case Kind::ChainBroken:
      return Diag::record("ChainBroken",
                          {{"first_broken_id", Diag::integer(first_broken_id_)},
                           {"first_broken_ts", Diag::raw(types::format_rfc3339(first_broken_ts_,
                                                                              types::FractionDigits::Auto))}});
    case Kind::InvalidArgument: return Diag::tuple("InvalidArgument", {Diag::text(message_)});
    case Kind::Backend: return Diag::tuple("Backend", {Diag::text(message_)});
  }
  // Reached only if kind_ holds a value outside the three enumerators.
  return Diag::tuple("AuditExportError");
}

}  // namespace kestrune::audit
