/*
 * Builds the errors of the model-provider layer. The constructor puts a per-kind prefix before the
 * message to make the display text, and keeps the bare message for equality and diagnostics.
 * diagnostic() shows the kind's name with the message as a tuple.
 */
#include "llm/error.h"

namespace kestrune::llm {

namespace {

std::string_view prefix(LlmError::Kind kind) {
  switch (kind) {
    case LlmError::Kind::Network: return "network: ";
    case LlmError::Kind::Provider: return "provider returned error: ";
    case LlmError::Kind::InvalidRequest: return "invalid request: ";
    case LlmError::Kind::NoProvider: return "no provider available: ";
  }
  return "";
}

std::string_view name(LlmError::Kind kind) {
  switch (kind) {
    case LlmError::Kind::Network: return "Network";
    case LlmError::Kind::Provider: return "Provider";
    case LlmError::Kind::InvalidRequest: return "InvalidRequest";
    case LlmError::Kind::NoProvider: return "NoProvider";
  }
  return "";
}

}  // namespace

// The base Error gets the prefixed text, while message_ keeps the unprefixed one. The base is
// built before message is moved into message_, so both see the full text.
LlmError::LlmError(Kind kind, std::string message)
    : Error(std::string(prefix(kind)) + message), kind_(kind), message_(std::move(message)) {}

types::Diag LlmError::diagnostic() const {
  return types::Diag::tuple(std::string(name(kind_)), {types::Diag::text(message_)});
}

}  // namespace kestrune::llm
