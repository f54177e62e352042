/*
 * Decodes a server-sent event stream from chunks, parses each event's data as JSON and hands it to
 * a printer until an event with a terminal name arrives; it also renders a turn's events on the
 * console. follow_event_stream wraps an HTTP response as a ChunkSource, runs follow_event_chunks
 * over it and aborts the response once a terminal event ends the wait. The member helpers read
 * optional string or boolean fields without failing, so print_turn_event copes with absent or
 * mistyped fields by falling back to "?" or false.
 */
#include "remote/events.h"

#include <algorithm>

#include <fmt/format.h>

#include "http/sse.h"
#include "term/style.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::remote {

namespace {

// The member `key` of an object when it has type `T`.
const types::Json* member(const types::Json& data, std::string_view key) {
  // A non-object and an absent key both give null, so callers never look up members on malformed
  // data.
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const types::Json& data, std::string_view key) {
  const types::Json* v = member(data, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool bool_member(const types::Json& data, std::string_view key) {
  const types::Json* v = member(data, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

[[noreturn]] void throw_sse_error(const http::SseError& error) {
  throw types::ContextError("sse event", std::make_exception_ptr(types::Error(error.text())));
}

void print_tool_output(std::string_view output, term::Console& console) {
  // White space is trimmed before control characters are stripped, so output that is only blank
  // prints nothing at all.
  std::string text = term::strip_controls(types::trim_unicode_white_space(output));
  if (text.empty()) return;
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Splitting on every line feed keeps empty lines: "a\n\nb" gives the three lines "a", "" and
  // "b".
  for (;;) {
    size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  size_t shown = std::min(lines.size(), kToolOutputLines);
  std::string joined;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  console.err(console.colorize_diff(joined) + "\n");
  // With 75 lines, 60 are shown and the dimmed note reads "… (15 more lines)".
  if (lines.size() > kToolOutputLines) {
    std::string note = fmt::format("  \u2026 ({} more lines)", lines.size() - kToolOutputLines);
    console.err(console.paint(term::sgr::kDim, note) + "\n");
  }
}

class ResponseChunks final : public ChunkSource {
 public:
  explicit ResponseChunks(http::Response& response) : response_(response) {}
  Task<std::optional<std::string>> next() override { return response_.next_chunk(); }

 private:
  http::Response& response_;
};

}  // namespace

Task<std::optional<std::string>> follow_event_stream(http::Response response, std::vector<std::string> terminal_names,
                                                     EventPrinter printer) {
  ResponseChunks source(response);
  auto ended_by = co_await follow_event_chunks(source, std::move(terminal_names), std::move(printer));
  // Nothing after a terminal event is read.
  if (ended_by) response.abort();
  co_return ended_by;
}

Task<std::optional<std::string>> follow_event_chunks(ChunkSource& source, std::vector<std::string> terminal_names,
                                                     EventPrinter printer) {
  http::SseDecoder decoder;
  std::vector<http::SseItem> items;
  bool ended = false;
  // Each chunk is fed to the decoder. At the end of input, finish flushes it, and any events it
  // yields are still handled before the loop stops.
  while (!ended) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await source.next();
    } catch (const http::HttpError&) {
      types::rethrow_with_context("sse event");
    }
    // items is reused for every chunk, so it is cleared before each decode.
    items.clear();
    if (chunk) {
      decoder.feed(*chunk, items);
    } else {
      decoder.finish(items);
      ended = true;
    }
    for (auto& item : items) {
      if (const auto* error = std::get_if<http::SseError>(&item)) throw_sse_error(*error);
      // Any item that is not an SseError is taken to be an SseEvent.
      auto& event = std::get<http::SseEvent>(item);
      types::Json data;
      try {
        data = types::parse_json(event.data);
      } catch (const types::JsonError&) {
        types::rethrow_with_context(fmt::format("decode sse data: {}", event.data));
      }
      // The name is tested before the printer runs, and a terminal event is printed before the
      // return; events decoded after it from the same chunk are dropped.
      bool terminal = std::find(terminal_names.begin(), terminal_names.end(), event.event) != terminal_names.end();
      printer(event.event, data);
      if (terminal) co_return std::move(event.event);
    }
  }
  co_return std::nullopt;
}

void print_turn_event(std::string_view name, const types::Json& data, term::ThinkFilter& filter,
                      term::Console& console) {
  if (name == "text_delta") {
    auto delta = string_member(data, "delta");
    if (!delta) return;
    // The filter may hold back or remove text, so an empty result prints nothing.
    std::string shown = term::filter_think_chunk(filter, *delta);
    if (!shown.empty()) console.out(shown);
  } else if (name == "tool_call_started") {
    std::string tool = term::strip_controls(string_member(data, "name").value_or("?"));
    console.err(console.paint(term::sgr::kDim, fmt::format("\n[tool start] {}", tool)) + "\n");
  } else if (name == "tool_call_finished") {
    bool ok = bool_member(data, "ok");
    std::string line = fmt::format("[tool finish] ok={}", ok ? "true" : "false");
    // A failed tool is shown in yellow. Its output follows in either case when output_text is a
    // string.
    console.err(console.paint(ok ? term::sgr::kDim : term::sgr::kYellow, line) + "\n");
    if (auto output = string_member(data, "output_text")) print_tool_output(*output, console);
  } else if (name == "done") {
    console.out("\n");
    auto reason = string_member(data, "stop_reason");
    // The stop reasons ok, stop and completed end quietly after the line break; any other reason,
    // or none at all, is shown dimmed, as in "[done] ?".
    if (reason && (*reason == "ok" || *reason == "stop" || *reason == "completed")) return;
    std::string line = fmt::format("[done] {}", term::strip_controls(reason.value_or("?")));
    console.err(console.paint(term::sgr::kDim, line) + "\n");
  } else if (name == "error") {
    std::string line = fmt::format("[error] {}", term::strip_controls(string_member(data, "message").value_or("?")));
    console.err(console.paint(term::sgr::kRed, line) + "\n");
  }
}

}  // namespace kestrune::remote
