/*
 * Maps each McpError kind to a diagnostic name and a display prefix. The constructor passes the
 * prefixed text to Error while keeping the bare message, and diagnostic() pairs the kind's name
 * with that message.
 */
#include "agent/tool_source.h"

namespace kestrune::agent {

namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;
};

// Diagnostic names mostly follow the enumerators, but AuthenticationRequired and
// AuthenticationFailed are shortened to AuthRequired and AuthFailed.
KindText text_of(McpError::Kind kind) {
  switch (kind) {
    case McpError::Kind::Transport: return {"Transport", "transport: "};
    case McpError::Kind::InvalidArgument: return {"InvalidArgument", "invalid argument: "};
    case McpError::Kind::ToolNotFound: return {"ToolNotFound", "tool not found: "};
    case McpError::Kind::ServerError: return {"ServerError", "server returned error: "};
    case McpError::Kind::Protocol: return {"Protocol", "protocol: "};
    case McpError::Kind::AuthenticationRequired: return {"AuthRequired", "authentication required: "};
    case McpError::Kind::AuthenticationFailed: return {"AuthFailed", "authentication failed: "};
  }
  // A kind outside the enumerators gets an empty name and an empty prefix.
  return {"", ""};
}

}  // namespace

// Kind ToolNotFound with message grep displays as "tool not found: grep", while message() still
// returns grep.
McpError::McpError(Kind kind, std::string message)
    : Error(std::string(text_of(kind).prefix) + message), kind_(kind), message_(std::move(message)) {}

types::Diag McpError::diagnostic() const {
  return types::Diag::tuple(std::string(text_of(kind_).name), {types::Diag::text(message_)});
}

}  // namespace kestrune::agent
