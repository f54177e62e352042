/*
 * Builds a session's transcript from SQLite in three queries: an existence check, its messages in
 * creation order, and its tool.invoke audit entries. Message content is decoded into content
 * blocks and reduced to text; assistant rows set final_text rather than joining the message list.
 * Every query runs through query, which reports failures as TranscriptError Database.
 */
#include "sessions_bridge/transcript_source.h"

#include "async/awaitable.h"
#include "types/content_block.h"
#include "types/json.h"

namespace kestrune::sessions_bridge {

namespace {

constexpr std::string_view kSessionExists = "SELECT id FROM sessions WHERE id = ?";
constexpr std::string_view kMessages =
    "SELECT role, content, created_at\n"
    "             FROM messages\n"
    "             WHERE session_id = ?\n"
    "             ORDER BY created_at ASC";
constexpr std::string_view kToolCalls =
    "SELECT details\n"
    "             FROM audit_log\n"
    "             WHERE action = 'tool.invoke'\n"
    "               AND json_extract(details, '$.session_id') = ?\n"
    "             ORDER BY ts ASC";

struct MessageRow {
  std::string role;
  std::string content;
};

// Runs `job` on the pool; every failure of the database layer, and any
// other failure inside the job, becomes Database with its display text.
template <typename F>
async::Task<std::invoke_result_t<F&, storage::Connection&>> query(const storage::StorePool& pool, F job) {
  // The failure is captured as an exception_ptr so cancellation can be recognized and rethrown
  // unchanged; every other std::exception is reduced to its what() text.
  std::exception_ptr failure;
  try {
    co_return co_await pool.run_raw(std::move(job));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  }
  throw TranscriptError::database(std::move(text));
}

// Joins only text blocks, one newline between them; a message with no text blocks yields an empty
// string.
std::string text_of(const std::vector<types::ContentBlock>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    const auto* text = std::get_if<types::TextBlock>(&block);
    if (!text) continue;
    if (!out.empty()) out += '\n';
    out += text->text;
  }
  return out;
}

}  // namespace

TranscriptError::TranscriptError(Kind kind, std::string text, std::string display)
    : types::Error(std::move(display)), kind_(kind), text_(std::move(text)) {}

TranscriptError TranscriptError::session_not_found() {
  return TranscriptError(Kind::SessionNotFound, "", "session not found");
}

TranscriptError TranscriptError::database(std::string text) {
  std::string display = "database: " + text;
  return TranscriptError(Kind::Database, std::move(text), std::move(display));
}

types::Diag TranscriptError::diagnostic() const {
  if (kind_ == Kind::SessionNotFound) return types::Diag::tuple("SessionNotFound");
  return types::Diag::tuple("Database", {types::Diag::text(text_)});
}

async::Task<SessionTranscript> SqliteSessionTranscriptSource::load_transcript(std::string session_id) {
  // A copy of the pool held by the coroutine frame for all three queries.
  const storage::StorePool pool = pool_;

  // Each job lambda captures session_id by value, so the job owns its copy.
  auto exists_job = [session_id](storage::Connection& c) {
    auto st = c.prepare(kSessionExists);
    st.bind_all(session_id);
    return st.step();
  };
  // No sessions row means SessionNotFound, even when messages or audit rows exist for that id.
  if (!co_await query(pool, std::move(exists_job))) throw TranscriptError::session_not_found();

  auto messages_job = [session_id](storage::Connection& c) {
    std::vector<MessageRow> rows;
    auto st = c.prepare(kMessages);
    st.bind_all(session_id);
    while (st.step()) {
      (void)st.get_text(2);  // read, not used
      rows.push_back({st.get_text(0), st.get_text(1)});
    }
    return rows;
  };
  std::vector<MessageRow> rows = co_await query(pool, std::move(messages_job));

  SessionTranscript transcript;
  transcript.session_id = session_id;
  for (const auto& row : rows) {
    std::vector<types::ContentBlock> blocks;
    try {
      // A malformed content payload fails the whole load as Database instead of skipping the row.
      blocks = types::decode_content_blocks(row.content);
    } catch (const types::JsonError& e) {
      throw TranscriptError::database(e.display());
    }
    std::string text = text_of(blocks);
    if (row.role == "assistant") {
      // Later assistant rows with text overwrite earlier ones, so final_text is the last non-empty
      // assistant reply; empty ones leave it as it was.
      if (!text.empty()) transcript.final_text = std::move(text);
      continue;
    }
    // Any role other than system, tool or assistant, including an unknown word, is treated as
    // User.
    types::Role role = row.role == "system" ? types::Role::System
                       : row.role == "tool" ? types::Role::Tool
                                            : types::Role::User;
    transcript.messages.push_back(types::Message{role, std::move(text), {}, std::nullopt});
  }

  auto calls_job = [session_id](storage::Connection& c) {
    std::vector<std::string> details;
    auto st = c.prepare(kToolCalls);
    st.bind_all(session_id);
    while (st.step()) details.push_back(st.get_text(0));
    return details;
  };
  std::vector<std::string> details = co_await query(pool, std::move(calls_job));
  for (const auto& text : details) {
    types::Json value;
    try {
      value = types::parse_json(text);
    } catch (const types::JsonError& e) {
      throw TranscriptError::database(e.display());
    }
    // Entries that are not objects or lack a string tool_name are skipped, while unparsable
    // details abort the load.
    if (!value.is_object()) continue;
    auto name = value.find("tool_name");
    if (name == value.end() || !name->is_string()) continue;
    auto args = value.find("arguments");
    // Missing arguments are recorded as "{}"; present ones are reserialized as JSON text, whatever
    // their type.
    std::string arguments = args == value.end() ? "{}" : types::to_json_text(*args);
    transcript.tool_calls.push_back({name->get<std::string>(), std::move(arguments)});
  }
  co_return transcript;
}

}  // namespace kestrune::sessions_bridge
