// The peer of a line-based JSON-RPC protocol under fuzzing: it sends fixed
// lines, then ends its stream, and drops what it is sent. Like a server
// that answers, a line answering a request ("result" or "error" with an
// "id") is held back until a message with that id has been written, or
// until the other side has had 64 turns to write it. Like a pipe or socket,
// a read completes only after a trip through the executor.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/byte_stream.h"
#include "jsonrpc/transport.h"
#include "types/json.h"

class ScriptedPeer {
 public:
  // `text` split at line feeds; every piece is one message.
  explicit ScriptedPeer(std::string_view text) {
    while (true) {
      size_t end = text.find('\n');
      lines_.emplace_back(text.substr(0, end));
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }

  // The next line, or nothing at the end.
  kestrune::asio::awaitable<std::optional<std::string>> next_line() {
    auto ex = co_await kestrune::asio::this_coro::executor;
    co_await kestrune::asio::post(ex, kestrune::asio::use_awaitable);
    if (next_ == lines_.size()) co_return std::nullopt;
    if (auto id = answered_id(lines_[next_])) {
      for (int turn = 0; turn < 64 && !written_.contains(*id); ++turn) {
        co_await kestrune::asio::post(ex, kestrune::asio::use_awaitable);
      }
    }
    co_return lines_[next_++];
  }

  // One message of the other side.
  void written(std::string_view text) {
    if (auto id = id_of(text, false)) written_.insert(*id);
  }

 private:
  static std::optional<std::string> answered_id(std::string_view line) { return id_of(line, true); }

  // The message's id as JSON text; for `answers`, only when it is an answer.
  static std::optional<std::string> id_of(std::string_view text, bool answers) {
    try {
      kestrune::types::Json v = kestrune::types::parse_json(text);
      if (!v.is_object() || !v.contains("id")) return std::nullopt;
      if (answers && !v.contains("result") && !v.contains("error")) return std::nullopt;
      if (!answers && !v.contains("method")) return std::nullopt;
      return kestrune::types::to_json_text(v["id"]);
    } catch (const kestrune::types::JsonError&) {
      return std::nullopt;
    }
  }

  std::vector<std::string> lines_;
  size_t next_ = 0;
  std::set<std::string> written_;
};

// The peer as a message transport.
class ScriptedTransport final : public kestrune::jsonrpc::MessageTransport {
 public:
  explicit ScriptedTransport(std::string_view text) : peer_(text) {}
  kestrune::asio::awaitable<std::optional<std::string>> read_message() override { return peer_.next_line(); }
  kestrune::asio::awaitable<void> write_message(std::string text) override {
    peer_.written(text);
    co_return;
  }
  void close_write() override {}

 private:
  ScriptedPeer peer_;
};
