/*
 * Tests the remote event-stream decoder and the two event printers. `follow` feeds byte pieces
 * through `MemoryChunks` into `follow_event_chunks`, records each printed event as its name plus
 * compact JSON, and keeps the terminal name that stopped the stream, if any. `print_turn` passes
 * parsed events to `print_turn_event` with one `ThinkFilter` and a `CaptureConsole`, so a test can
 * compare standard output, standard error and the write count of each. Orchestration events go
 * straight to `print_orchestration_event`. `failure_chain` turns a throw into its display texts,
 * outermost first, so tests can check failure messages.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/coro.h"
#include "providers/node_peer.h"
#include "remote/capture_console.h"
#include "remote/events.h"
#include "remote/failure_chain.h"
#include "remote/remote_group.h"
#include "types/error.h"

namespace kestrune::remote {
namespace {

using fixture::run_coro;
using testing::CaptureConsole;
using testing::failure_chain;

// Hands out fixed pieces, then the end; counts how many were asked for.
class MemoryChunks final : public ChunkSource {
 public:
  explicit MemoryChunks(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Each call yields the next piece in order. Once `served_` reaches the piece count it yields
  // nullopt on every later call, and `served_` no longer grows.
  Task<std::optional<std::string>> next() override {
    if (served_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[served_++];
  }
  size_t served() const { return served_; }

 private:
  std::vector<std::string> pieces_;
  size_t served_ = 0;
};

// Every byte its own piece: the decoder must carry lines across reads.
std::vector<std::string> bytewise(std::string_view s) {
  std::vector<std::string> out;
  // Each char becomes its own one-byte string, so a multi-byte UTF-8 sequence is also split across
  // pieces.
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// What `follow` observed: events in print order, and the terminal name returned by the decoder,
// which is nullopt when the source ran out first.
struct Seen {
  std::vector<std::pair<std::string, std::string>> events;  // name, compact data
  std::optional<std::string> ended_by;
};

// Runs the decoder to completion over the pieces. Done and error end the stream unless the caller
// passes its own terminal names.
Seen follow(std::vector<std::string> pieces, std::vector<std::string> terminal = {"done", "error"}) {
  MemoryChunks source(std::move(pieces));
  Seen seen;
  // Data is turned back into compact text, so comparisons ignore the stream's own layout. For
  // example, data split over two lines comes back as one line.
  EventPrinter printer = [&](const std::string& name, const types::Json& data) {
    seen.events.emplace_back(name, types::to_json_text(data));
  };
  // The printer holds `seen` by reference; this is sound because `run_coro` finishes the coroutine
  // before `follow` returns.
  seen.ended_by = run_coro(follow_event_chunks(source, std::move(terminal), std::move(printer)));
  return seen;
}

std::string crlf(std::string_view lf) {
  std::string out;
  // Every LF gains a preceding CR: "a\nb" becomes "a\r\nb".
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(EventStream, DecodesWhatTheReferenceEncoderWrites) {
  // Runs the reference encoder with a comment, multi-line data, a retry field, ids, an unnamed
  // event, and one event after done.
  std::string stream = providers_test::run_node_peer("eventsource-encoder", "encode.mjs", {}, R"([
    {"comment": "keep-alive\nsecond comment line"},
    {"event": "text_delta", "data": "{\"type\":\"text_delta\",\n\"delta\":\"Hel\"}", "id": 1},
    {"retry": 3000},
    {"event": "iteration_completed", "data": "{}", "id": 2},
    {"event": "text_delta", "data": "{\"delta\":\"lo \u00e9\"}"},
    {"data": "{\"unnamed\":true}"},
    {"event": "done", "data": "{\"stop_reason\":\"completed\"}", "id": 3},
    {"event": "text_delta", "data": "{\"delta\":\"never read\"}"}
  ])");
  // Without output from the encoder, every later comparison would fail for an unrelated reason.
  ASSERT_FALSE(stream.empty());
  // Comments and retry produce no events. Unnamed data is reported as "message". The event after
  // done is absent because decoding stops at the terminal name. The two-line data still parses
  // because the line break lands where JSON allows whitespace.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"text_delta", R"({"type":"text_delta","delta":"Hel"})"},
      {"iteration_completed", "{}"},
      {"text_delta", "{\"delta\":\"lo \u00e9\"}"},
      {"message", R"({"unnamed":true})"},
      {"done", R"({"stop_reason":"completed"})"},
  };
  // Both LF and CRLF line endings must decode to the same events.
  for (const std::string& variant : {stream, crlf(stream)}) {
    Seen whole = follow({variant});
    EXPECT_EQ(whole.events, expected);
    EXPECT_EQ(whole.ended_by, "done");
    // Here only the events are compared; the one-byte-per-piece run does not check `ended_by`.
    Seen split = follow(bytewise(variant));
    EXPECT_EQ(split.events, expected);
  }
}

TEST(EventStream, StopsOnlyAtAnExactTerminalName) {
  // "Done" differs from "done" only in case, so it is printed as an ordinary event. Error stops
  // the stream, and "x" is never reached: 2 events in all.
  Seen seen = follow({"event: Done\ndata: {}\n\nevent: error\ndata: {\"message\":\"m\"}\n\nevent: x\ndata: nope\n\n"});
  EXPECT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.ended_by, "error");

  // The second piece lacks the blank line that closes an event, so done is never dispatched. The
  // source then ends, which gives nullopt.
  Seen open_ended = follow({"event: text_delta\ndata: {\"delta\":\"a\"}\n\n", "event: done\ndata: {}"});
  EXPECT_EQ(open_ended.events.size(), 1u);  // the unfinished last event is dropped
  EXPECT_EQ(open_ended.ended_by, std::nullopt);

  // With the terminal names set to final and error, done is an ordinary event, so both events are
  // printed.
  Seen orchestration = follow({"event: done\ndata: {}\n\nevent: final\ndata: {}\n\n"}, {"final", "error"});
  EXPECT_EQ(orchestration.events.size(), 2u);
  EXPECT_EQ(orchestration.ended_by, "final");
}

TEST(EventStream, DataThatIsNotJsonFailsEvenForAnIgnoredName) {
  std::vector<std::string> printed;
  // The second event's data, "{oops", is not JSON.
  MemoryChunks source({"event: text_delta\ndata: {\"delta\":\"a\"}\n\nevent: iteration_completed\ndata: {oops\n\n"});
  EventPrinter printer = [&](const std::string& name, const types::Json&) { printed.push_back(name); };
  std::vector<std::string> terminal{"done"};
  // Decoding fails even though no printer is meant for iteration_completed. The names are passed
  // as an lvalue here.
  auto chain = failure_chain([&] { run_coro(follow_event_chunks(source, terminal, printer)); });
  ASSERT_EQ(chain.size(), 2u);
  // The outer entry quotes the raw data that failed to parse.
  EXPECT_EQ(chain[0], "decode sse data: {oops");
  // The first event was printed before the failure; the bad one never reaches the printer.
  EXPECT_EQ(printed, std::vector<std::string>{"text_delta"});
}

TEST(EventStream, FramingFailuresAreSseEvents) {
  // A lone 0xff byte is invalid UTF-8, so the failure comes from the framing layer rather than
  // from JSON parsing.
  auto chain = failure_chain([&] { follow({"event: text_delta\ndata: {\"delta\":\"\xff\"}\n\n"}); });
  ASSERT_EQ(chain.size(), 2u);
  // The outer text is "sse event" here, whereas a JSON failure's outer text is "decode sse data:
  // ...".
  EXPECT_EQ(chain[0], "sse event");
  EXPECT_TRUE(chain[1].starts_with("UTF8 error: ")) << chain[1];
}

// Captured standard output and standard error, with the number of writes made to each.
struct Printed {
  std::string out, err;
  size_t out_writes = 0, err_writes = 0;
};

// Prints the events through one filter, as a turn does.
Printed print_turn(const std::vector<std::pair<std::string, std::string>>& events, bool color = false) {
  // The `color` flag decides whether the printers add escape sequences, as
  // `ColoursWhenTheConsoleAllows` shows.
  CaptureConsole console(color);
  term::ThinkFilter filter;
  for (const auto& [name, data] : events) print_turn_event(name, types::parse_json(data), filter, console);
  return {console.out(), console.err(), console.out_writes(), console.err_writes()};
}

TEST(TurnPrinter, AnswerTextOnStdoutLinesOnStderr) {
  // Each case lists events printed in order through one filter, with the exact standard output and
  // standard error expected.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;
    std::string out;
    std::string err;
  } cases[] = {
      {"plain answer",
       {{"text_delta", R"({"delta":"Hel"})"}, {"text_delta", R"({"delta":"lo"})"},
        {"done", R"({"stop_reason":"completed"})"}},
       "Hello\n",
       ""},
      {"quiet stop reasons", {{"done", R"({"stop_reason":"ok"})"}, {"done", R"({"stop_reason":"stop"})"}}, "\n\n", ""},
      {"other stop reasons",
       {{"done", R"({"stop_reason":"max_iterations"})"}, {"done", "{}"}, {"done", R"({"stop_reason":"Completed"})"}},
       "\n\n\n",
       "[done] max_iterations\n[done] ?\n[done] Completed\n"},
      {"think block and controls", {{"text_delta", R"({"delta":"a<think>x</think>b\r\u001b[1mc\t"})"}}, "ab[1mc\t", ""},
      {"delta missing or not text", {{"text_delta", "{}"}, {"text_delta", R"({"delta":5})"}, {"text_delta", "[]"}}, "", ""},
      {"tool lines",
       {{"tool_call_started", R"({"name":"search"})"}, {"tool_call_started", "{}"},
        {"tool_call_finished", R"({"ok":true,"output_text":"  \n line a\r\nline b\n\n "})"}},
       "",
       "\n[tool start] search\n\n[tool start] ?\n[tool finish] ok=true\nline a\nline b\n"},
      {"ok missing, null or text",
       {{"tool_call_finished", "{}"}, {"tool_call_finished", R"({"ok":null})"},
        {"tool_call_finished", R"({"ok":"true","output_text":" \n \n"})"}},
       "",
       "[tool finish] ok=false\n[tool finish] ok=false\n[tool finish] ok=false\n"},
      {"error", {{"error", R"({"message":"boom"})"}, {"error", R"({"message":1})"}}, "", "[error] boom\n[error] ?\n"},
      {"ignored names",
       {{"iteration_completed", "{}"}, {"hotl_pending", "{}"}, {"hotl_resolved", "{}"}, {"Done", "{}"}},
       "",
       ""},
      {"server text cannot drive the terminal",
       {{"tool_call_started", R"({"name":"x\u001b]0;owned\u0007"})"},
        {"tool_call_finished", R"({"ok":false,"output_text":"\u001b[2Jwiped\u009b"})"},
        {"error", R"({"message":"e\u001b[31m"})"}},
       "",
       "\n[tool start] x]0;owned\n[tool finish] ok=false\n[2Jwiped\n[error] e[31m\n"},
  };
  // `c.name` labels a failing case in the test output. Quiet stop reasons (completed, ok, stop)
  // add only a newline to standard output. Other reasons, a missing one shown as "?", and
  // "Completed" with a capital letter also add a "[done]" line to standard error. A think block is
  // dropped. CR and the ESC byte are removed while the rest of the sequence stays, and a tab is
  // kept. Tool output is trimmed per line, and whitespace-only output prints nothing. Only a JSON
  // true prints ok=true.
  for (const auto& c : cases) {
    Printed printed = print_turn(c.events);
    EXPECT_EQ(printed.out, c.out) << c.name;
    EXPECT_EQ(printed.err, c.err) << c.name;
  }
}

TEST(TurnPrinter, ToolOutputShowsSixtyLines) {
  // Builds output lines "l1\n" through "lN\n" with `ok` set to true.
  auto output = [](int lines) {
    std::string text;
    for (int i = 1; i <= lines; ++i) text += "l" + std::to_string(i) + "\n";
    return types::Json{{"ok", true}, {"output_text", text}};
  };
  // 60 lines print in full. 61 and 75 stop after l60 and add a count of the rest: "1 more lines"
  // and "15 more lines".
  for (int lines : {60, 61, 75}) {
    CaptureConsole console;
    term::ThinkFilter filter;
    print_turn_event("tool_call_finished", output(lines), filter, console);
    std::string err = console.err();
    // The line feeds on both sides make sure l60 appears as a whole line.
    EXPECT_NE(err.find("\nl60\n"), std::string::npos);
    EXPECT_EQ(err.find("l61"), std::string::npos);
    if (lines == 60) {
      EXPECT_TRUE(err.ends_with("l60\n"));
    } else {
      EXPECT_TRUE(err.ends_with("l60\n  \u2026 (" + std::to_string(lines - 60) + " more lines)\n")) << err;
    }
  }
}

TEST(TurnPrinter, ColoursWhenTheConsoleAllows) {
  // Each kind of standard-error line gets its own code, reset at the line's end. The tool start's
  // leading blank line sits inside its code. Diff output is coloured per line: hunk header,
  // removed line and added line.
  Printed console = print_turn({{"tool_call_started", R"({"name":"search"})"},
                                       {"tool_call_finished", R"({"ok":false,"output_text":"@@ -1 +1 @@\n-a\n+b"})"},
                                       {"text_delta", R"({"delta":"plain"})"},
                                       {"done", R"({"stop_reason":"max_iterations"})"},
                                       {"error", R"({"message":"m"})"}},
                                      /*color=*/true);
  EXPECT_EQ(console.err,
            "\x1b[2m\n[tool start] search\x1b[0m\n"
            "\x1b[33m[tool finish] ok=false\x1b[0m\n"
            "\x1b[36m@@ -1 +1 @@\x1b[0m\n\x1b[41m-a\x1b[0m\n\x1b[42m+b\x1b[0m\n"
            "\x1b[2m[done] max_iterations\x1b[0m\n"
            "\x1b[31m[error] m\x1b[0m\n");
  // The answer on standard output stays uncoloured.
  EXPECT_EQ(console.out, "plain\n");
  // One write per line on standard error, one per released piece on stdout.
  EXPECT_EQ(console.err_writes, 5u);
  // Two writes here: the "plain" delta and the newline that done adds.
  EXPECT_EQ(console.out_writes, 2u);
}

TEST(OrchestrationPrinter, TheTeamRunExample) {
  CaptureConsole console;
  const std::pair<const char*, const char*> events[] = {
      {"run_started", R"({"type":"run_started","members":3})"},
      {"member_started", R"({"id":"a"})"},
      {"member_completed", R"({"id":"a","ok":true})"},
      {"member_completed", R"({"id":"b","ok":false})"},
      {"synthesis_started", R"({"ok_members":1})"},
      {"final", R"({"ok":true,"text":"T"})"},
  };
  // member_started prints nothing. Each member_completed line is marked by its ok field. final
  // prints a summary line on standard error, with `failed_members` 0 when absent, and its text on
  // standard output.
  for (const auto& [name, data] : events) print_orchestration_event(name, types::parse_json(data), console);
  EXPECT_EQ(console.err(),
            "\n\u25b6 team run \u2014 3 member(s) working in parallel\n"
            "  \u2713 a\n  \u2717 b\n"
            "\u25b6 lead synthesizing from 1 member result(s)\u2026\n"
            "[done] ok=true, failed_members=0\n");
  EXPECT_EQ(console.out(), "T\n");
}

TEST(OrchestrationPrinter, FieldsOfTheWrongTypeReadAsAbsent) {
  struct Case {
    const char* name;
    const char* data;
    const char* err;
  } cases[] = {
      {"run_started", R"({"members":[1,2]})", "\n\u25b6 team run \u2014 0 member(s) working in parallel\n"},
      {"run_started", R"({"members":2.0})", "\n\u25b6 team run \u2014 0 member(s) working in parallel\n"},
      {"member_completed", R"({"ok":"true"})", "  \u2717 ?\n"},
      {"member_completed", R"({"id":"m\u001b[2J","ok":true})", "  \u2713 m[2J\n"},
      {"final", R"({"ok":false,"failed_members":["a","b"]})", "[done] ok=false, failed_members=2\n"},
      {"final", R"({"failed_members":3})", "[done] ok=false, failed_members=0\n"},
      {"error", R"({"message":"boom"})", "[error] boom\n"},
      {"error", "{}", "[error] ?\n"},
      {"member_started", R"({"id":"a"})", ""},
  };
  for (const auto& c : cases) {
    // A fresh console per case keeps earlier output out of the comparison.
    CaptureConsole console;
    print_orchestration_event(c.name, types::parse_json(c.data), console);
    EXPECT_EQ(console.err(), c.err) << c.name << " " << c.data;
    // None of these cases has final text, so standard output stays empty.
    EXPECT_EQ(console.out(), "");
  }
}

}  // namespace
}  // namespace kestrune::remote
