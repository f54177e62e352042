/*
 * Checks each AuditError constructor's display text, its debug (diagnostic) form and its cause. A
 * database error must keep the exception it wraps, so the error-chain formatter lists it under
 * "Caused by". DbFailure provides such a cause with its own diagnostic.
 */
#include <gtest/gtest.h>

#include "audit/audit_error.h"

using kestrune::audit::AuditError;

namespace {
// An Error whose diagnostic is Busy("database is locked"), so the test can see the cause's
// diagnostic nested inside Database(...).
struct DbFailure : kestrune::types::Error {
  DbFailure() : Error("database is locked") {}
  kestrune::types::Diag diagnostic() const override {
    return kestrune::types::Diag::tuple("Busy", {kestrune::types::Diag::text("database is locked")});
  }
};
}  // namespace

TEST(AuditError, DisplayAndDiagnosticForms) {
  struct Case {
    AuditError error;
    const char* display;
    const char* diagnostic;
  } cases[] = {
      {AuditError::hmac_mismatch(42), "hmac mismatch at row id 42", "HmacMismatch(42)"},
      {AuditError::link_broken(7, 9), "chain broken between 7 and 9", "LinkBroken(7, 9)"},
      {AuditError::canonical("details decode: x"), "canonical encoding failed: details decode: x",
       "Canonical(\"details decode: x\")"},
      {AuditError::database("no such table"), "db: no such table", "Database(\"no such table\")"},
      {AuditError::invalid_hmac_length(), "invalid hmac length", "InvalidHmacLength"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(c.error.what()), c.display);
    EXPECT_EQ(c.error.debug(), c.diagnostic);
    // Errors built without a cause must report none.
    EXPECT_FALSE(c.error.cause());
  }
}

TEST(AuditError, DatabaseKeepsItsCause) {
  auto cause = std::make_exception_ptr(DbFailure());
  AuditError e = AuditError::database("database is locked", cause);
  EXPECT_EQ(std::string(e.what()), "db: database is locked");
  // The debug form embeds the cause's diagnostic in place of the message string.
  EXPECT_EQ(e.debug(), "Database(Busy(\"database is locked\"))");
  EXPECT_EQ(e.cause(), cause);
  EXPECT_EQ(kestrune::types::format_error_chain(std::make_exception_ptr(e)),
            "Error: db: database is locked\n\nCaused by:\n    database is locked");
}
