/*
 * Answers one chat prompt in one of two ways: a local backend (mock or Ollama) whose streamed
 * reply is gathered into one string before printing, or a single turn handed to a running server.
 * run_chat_once chooses the path. local_request and gather_reply serve only the local path;
 * chat_with_server serves the remote one.
 */
#include "cli/chat.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cli/process.h"
#include "llm/backend.h"
#include "llm/mock.h"
#include "llm/ollama.h"
#include "remote/client.h"
#include "remote/remote_group.h"
#include "term/console.h"
#include "types/error.h"

namespace kestrune::cli {

namespace {

constexpr std::string_view kMockReply = "Hello from Kestrune!";
constexpr std::string_view kLocalDefaultModel = "qwen2.5-coder";
constexpr float kLocalTemperature = 0.2f;

llm::ChatRequest local_request(const CliCommand::Chat& chat) {
  llm::ChatRequest request;
  // An empty model falls back to the local default only here; the server path passes the model
  // through unchanged.
  request.model = chat.model.empty() ? std::string(kLocalDefaultModel) : chat.model;
  request.messages = {llm::Message::user(chat.prompt)};
  request.temperature = kLocalTemperature;
  return request;
}

// The whole text of one reply; tool calls, reasoning and finish reasons are
// not part of what this command shows.
async::Task<std::string> gather_reply(std::shared_ptr<llm::LlmBackend> backend, llm::ChatRequest request) {
  llm::ChatStreamPtr stream;
  // Only LlmError is wrapped with context; any other exception from stream_chat propagates as is.
  try {
    stream = co_await backend->stream_chat(std::move(request));
  } catch (const llm::LlmError&) {
    types::rethrow_with_context("backend chat_stream failed");
  }
  std::string reply;
  for (;;) {
    std::optional<llm::ChatChunk> chunk;
    try {
      chunk = co_await stream->next();
    } catch (const llm::LlmError&) {
      types::rethrow_with_context("stream chunk error");
    }
    // An empty optional marks the end of the stream; only each chunk's delta text is concatenated
    // into the reply.
    if (!chunk) break;
    reply += chunk->delta;
  }
  co_return reply;
}

// One turn in a new session of a running server, its events printed as
// they arrive.
async::Task<void> chat_with_server(CliCommand::Chat chat) {
  term::Console& console = term::std_console();
  remote::RemoteClient client = remote::build_remote_client(chat.server, types::process_env(), console);
  try {
    co_await remote::check_remote_health(client);
  } catch (...) {
    types::rethrow_with_context(fmt::format(
        "could not reach the server at {} \u2014 start it with `kestrune serve`, or pass --mock / --ollama-url for "
        "a direct backend",
        chat.server));
  }
  remote::RemoteChat request{std::move(chat.user_id), std::move(chat.model), std::move(chat.prompt), std::nullopt};
  co_await remote::remote_chat(client, std::move(request), console);
}

}  // namespace

async::Task<void> run_chat_once(CliCommand::Chat chat) {
  std::shared_ptr<llm::LlmBackend> backend;
  // The mock is tested before the Ollama URL, so when both are given the mock answers.
  if (chat.mock) {
    backend = std::make_shared<llm::MockBackend>(std::string(kMockReply));
  } else if (chat.ollama_url) {
    backend = std::make_shared<llm::OllamaBackend>(*chat.ollama_url);
  } else {
    co_await chat_with_server(std::move(chat));
    co_return;
  }
  llm::ChatRequest request = local_request(chat);
  std::string reply = co_await gather_reply(std::move(backend), std::move(request));
  // The newline is added before the single write, so the reply and its terminator go out together.
  reply += '\n';
  write_stdout(reply);
}

}  // namespace kestrune::cli
