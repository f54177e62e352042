// A stored session read back as a transcript: the conversation without the
// assistant's replies, the assistant's last non-empty reply, and the tool
// calls the audit log recorded for the session (the evaluation service turns
// it into a regression case).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "storage/db.h"
#include "types/error.h"
#include "types/message.h"

namespace kestrune::sessions_bridge {

struct TranscriptToolCall {
  std::string tool_name;
  std::string arguments;  // compact JSON text; "{}" when none were recorded
  bool operator==(const TranscriptToolCall&) const = default;
};

struct SessionTranscript {
  std::string session_id;
  std::vector<types::Message> messages;        // conversation order; no assistant rows
  std::vector<TranscriptToolCall> tool_calls;  // audit order
  std::optional<std::string> final_text;       // the last non-empty assistant text
};

// Display texts: "session not found", "database: <text>".
class TranscriptError : public types::Error {
 public:
  enum class Kind { SessionNotFound, Database };
  static TranscriptError session_not_found();
  static TranscriptError database(std::string text);
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  types::Diag diagnostic() const override;

 private:
  TranscriptError(Kind kind, std::string text, std::string display);
  Kind kind_;
  std::string text_;
};

class SessionTranscriptSource {
 public:
  virtual ~SessionTranscriptSource() = default;
  // Throws TranscriptError; no partial result.
  virtual async::Task<SessionTranscript> load_transcript(std::string session_id) = 0;
};

// Reads sessions, messages and "tool.invoke" audit rows with its own SQL,
// three statements one after another (not one transaction).
class SqliteSessionTranscriptSource final : public SessionTranscriptSource {
 public:
  explicit SqliteSessionTranscriptSource(storage::StorePool pool) : pool_(std::move(pool)) {}
  async::Task<SessionTranscript> load_transcript(std::string session_id) override;

 private:
  storage::StorePool pool_;
};

}  // namespace kestrune::sessions_bridge
