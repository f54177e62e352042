// The ACP records: content blocks read and written, session updates
// written, and both checked against the JSON Schema of the official SDK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "acp/content_block.h"
#include "acp/session_update.h"
#include "test_paths.h"

namespace kestrune::acp {
namespace {

using types::Json;

Json parse(const std::string& text) { return types::parse_json(text); }

// The block read from `input` and written again, or the reader's error text.
std::string round_trip(const std::string& input) {
  // Reads the block, then writes it again. A reader failure comes back as "error: " plus the
  // message, so each table row below can hold either a written form or an exact error text in the
  // same column.
  try {
    return types::to_json_text(serialize_acp_content_block(read_acp_content_block(parse(input))));
  } catch (const AcpReadError& e) {
    return "error: " + std::string(e.what());
  }
}

// Each row pins one exact output text. That output is either the written form, with members in
// declaration order and unknown or badly typed optional members dropped, or the reader's error
// text word for word.
TEST(AcpContentBlock, ReadingAndWritingAgain) {
  struct Case {
    const char* input;
    const char* output;  // written form, or "error: <text>"
  };
  // Rows worth tracing: in the annotations rows, an audience that contains an unknown role
  // ("system") loses the whole audience member, and the integer priority 1 is written as 1.0. A
  // one-key map {"user":null} inside audience reads as the role "user". A positional annotations
  // array fills audience first, then lastModified. A size of 4.5, "42" or 2^63 is silently
  // dropped, while 2^63-1 is kept.
  const Case cases[] = {
      // Shapes and tags.
      {R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi"})"},
      {R"({"text":"hi","type":"text","extra":1})", R"({"type":"text","text":"hi"})"},
      {R"({"type":"text"})", "error: missing field `text`"},
      {R"({"text":"hi"})", "error: missing field `type`"},
      {R"([])", "error: missing field `type`"},
      {R"({"type":"video","text":"x"})",
       "error: unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
      {R"({"type":"Text","text":"x"})",
       "error: unknown variant `Text`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
      {R"({"type":5})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"(7)", "error: invalid type: integer `7`, expected internally tagged enum ContentBlock"},
      {R"(null)", "error: invalid type: null, expected internally tagged enum ContentBlock"},
      {R"("x")", "error: invalid type: string \"x\", expected internally tagged enum ContentBlock"},
      {R"(1.5)", "error: invalid type: floating point `1.5`, expected internally tagged enum ContentBlock"},
      // Strict and lenient members.
      {R"({"type":"text","text":null})", "error: invalid type: null, expected a string"},
      {R"({"type":"text","text":[1]})", "error: invalid type: sequence, expected a string"},
      {R"({"type":"image","data":"AAAA"})", "error: missing field `mimeType`"},
      {R"({"type":"image"})", "error: missing field `data`"},
      {R"({"type":"resource_link","uri":"u"})", "error: missing field `name`"},
      {R"({"type":"text","text":"x","annotations":"high","_meta":[1]})", R"({"type":"text","text":"x"})"},
      {R"({"type":"image","data":"AAAA","mimeType":"image/png","uri":5})",
       R"({"type":"image","data":"AAAA","mimeType":"image/png"})"},
      {R"({"type":"audio","mimeType":"audio/wav","data":"UklG","_meta":{"z":1,"a":2}})",
       R"({"type":"audio","data":"UklG","mimeType":"audio/wav","_meta":{"z":1,"a":2}})"},
      // size: a signed 64-bit integer or nothing.
      {R"({"type":"resource_link","name":"n","uri":"u","size":42})",
       R"({"type":"resource_link","name":"n","size":42,"uri":"u"})"},
      {R"({"type":"resource_link","name":"n","uri":"u","size":-1})",
       R"({"type":"resource_link","name":"n","size":-1,"uri":"u"})"},
      {R"({"type":"resource_link","name":"n","uri":"u","size":4.5})", R"({"type":"resource_link","name":"n","uri":"u"})"},
      {R"({"type":"resource_link","name":"n","uri":"u","size":"42"})", R"({"type":"resource_link","name":"n","uri":"u"})"},
      {R"({"type":"resource_link","name":"n","uri":"u","size":9223372036854775808})",
       R"({"type":"resource_link","name":"n","uri":"u"})"},
      {R"({"type":"resource_link","name":"n","uri":"u","size":9223372036854775807})",
       R"({"type":"resource_link","name":"n","size":9223372036854775807,"uri":"u"})"},
      // Annotations.
      {R"({"type":"text","text":"x","annotations":{"audience":["user","system"],"priority":1,"lastModified":"yesterday"}})",
       R"({"type":"text","annotations":{"lastModified":"yesterday","priority":1.0},"text":"x"})"},
      {R"({"type":"text","text":"x","annotations":{}})", R"({"type":"text","annotations":{},"text":"x"})"},
      {R"({"type":"text","text":"x","annotations":{"audience":[]}})",
       R"({"type":"text","annotations":{"audience":[]},"text":"x"})"},
      {R"({"type":"text","text":"x","annotations":{"audience":["assistant",{"user":null}],"priority":0.25}})",
       R"({"type":"text","annotations":{"audience":["assistant","user"],"priority":0.25},"text":"x"})"},
      {R"({"type":"text","text":"x","annotations":[["user"],"now"]})",
       R"({"type":"text","annotations":{"audience":["user"],"lastModified":"now"},"text":"x"})"},
      // Embedded resources: text tried first, then blob.
      {R"({"type":"resource","resource":{"uri":"a","text":"t","blob":"b"}})",
       R"({"type":"resource","resource":{"text":"t","uri":"a"}})"},
      {R"({"type":"resource","resource":{"uri":"a","blob":"b","mimeType":"x/y"}})",
       R"({"type":"resource","resource":{"blob":"b","mimeType":"x/y","uri":"a"}})"},
      {R"({"type":"resource","resource":{"uri":"a","text":5,"blob":"b"}})",
       R"({"type":"resource","resource":{"blob":"b","uri":"a"}})"},
      {R"({"type":"resource","resource":{"uri":"a"}})",
       "error: data did not match any variant of untagged enum EmbeddedResourceResource"},
      {R"({"type":"resource","resource":null})",
       "error: data did not match any variant of untagged enum EmbeddedResourceResource"},
      {R"({"type":"resource","resource":"x"})",
       "error: data did not match any variant of untagged enum EmbeddedResourceResource"},
      {R"({"type":"resource"})", "error: missing field `resource`"},
      // Positional form.
      {R"(["text",null,"hi"])", R"({"type":"text","text":"hi"})"},
      {R"(["text"])", "error: invalid length 1, expected struct TextContent with 3 elements"},
      {R"(["text",null,"hi",null,1])", "error: invalid length 4, expected 3 elements in sequence"},
      {R"(["image",null,"AAAA"])", "error: invalid length 2, expected struct ImageContent with 5 elements"},
      {R"(["resource_link",null,null,null,"n"])", "error: invalid length 6, expected struct ResourceLink with 8 elements"},
      {R"(["video"])",
       "error: unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
      {R"(["resource",null,["t","a"]])", "error: data did not match any variant of untagged enum EmbeddedResourceResource"},
      {R"(["resource",null,[null,"t","a"]])", R"({"type":"resource","resource":{"text":"t","uri":"a"}})"},
  };
  // The input text is attached to each failure so a broken row can be found without counting rows.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.output) << c.input;
}

// The full link uses every member, already in the writer's order, so it must come back byte for
// byte identical.
TEST(AcpContentBlock, AFullResourceLinkAndPromptLists) {
  const char* full =
      R"({"type":"resource_link","annotations":{"audience":["user"],"priority":0.5},"description":"d",)"
      R"("mimeType":"text/plain","name":"n","size":12,"title":"t","uri":"notes.md","_meta":{}})";
  EXPECT_EQ(round_trip(full), full);
  // Keys in any order come out in declaration order.
  EXPECT_EQ(round_trip(R"({"_meta":{},"uri":"notes.md","title":"t","size":12,"name":"n","mimeType":"text/plain",)"
                       R"("description":"d","annotations":{"priority":0.5,"audience":["user"]},"type":"resource_link"})"),
            full);

  // A list: the first failing block fails it with its own text.
  auto blocks = read_acp_content_blocks(parse(R"([{"type":"text","text":"a"},["text",null,"b"]])"));
  // The list mixes the keyed and the positional form, and both read into the same variant type.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(std::get<TextContent>(blocks[1]).text, "b");
  // An empty array is a valid, empty prompt, not an error.
  EXPECT_TRUE(read_acp_content_blocks(parse("[]")).empty());
  // The second block fails before the third is looked at. The thrown message is therefore the
  // image's missing `data`, not the unknown variant `video`.
  try {
    read_acp_content_blocks(parse(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"video"}])"));
    ADD_FAILURE() << "read";
  } catch (const AcpReadError& e) {
    EXPECT_STREQ(e.what(), "missing field `data`");
  }
  // A single block that is not wrapped in an array is refused as a whole with a type error. It is
  // not treated as a one-item list.
  try {
    read_acp_content_blocks(parse(R"({"type":"text","text":"a"})"));
    ADD_FAILURE() << "read";
  } catch (const AcpReadError& e) {
    EXPECT_STREQ(e.what(), "invalid type: map, expected a sequence");
  }

  // Written forms the reader never makes: a non-finite priority, bytes
  // that are not UTF-8.
  Annotations a;
  // The reader never yields these values, so they are built by hand. An infinite priority is
  // written as null.
  a.priority = std::numeric_limits<double>::infinity();
  // The trailing byte is not valid UTF-8. Writing text does not throw; instead that byte is
  // swapped for the fixed three bytes expected below.
  TextContent t{a, "caf\xC3", std::nullopt};
  EXPECT_EQ(types::to_json_text(serialize_acp_content_block(t)),
            "{\"type\":\"text\",\"annotations\":{\"priority\":null},\"text\":\"caf\xEF\xBF\xBD\"}");
}

// The defaults Other and Pending are exactly the values that the writer leaves out of a ToolCall,
// as the first check in MembersAndOmissions shows.
ToolCall tool_call(std::string id, std::string title, ToolKind kind = ToolKind::Other,
                   ToolCallStatus status = ToolCallStatus::Pending) {
  ToolCall c;
  c.tool_call_id = std::move(id);
  c.title = std::move(title);
  c.kind = kind;
  c.status = status;
  return c;
}

// Every member not passed stays unset, so a bare tool_update("id") is written with only
// sessionUpdate and toolCallId.
ToolCallUpdate tool_update(std::string id, std::optional<ToolKind> kind = std::nullopt,
                           std::optional<ToolCallStatus> status = std::nullopt,
                           std::optional<std::string> title = std::nullopt) {
  ToolCallUpdate u;
  u.tool_call_id = std::move(id);
  u.kind = kind;
  u.status = status;
  u.title = std::move(title);
  return u;
}

std::string written(const SessionUpdate& u) { return types::to_json_text(serialize_session_update(u)); }

TEST(AcpSessionUpdate, MembersAndOmissions) {
  // Kind Other and status Pending do not appear in a ToolCall's output.
  EXPECT_EQ(written(tool_call("c1", "read_file")), R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read_file"})");
  ToolCall full = tool_call("c1", "edit", ToolKind::Edit, ToolCallStatus::InProgress);
  full.content.push_back(ToolCallContentBlock{text_block("x"), std::nullopt});
  // The Diff's old text is unset, so oldText is left out and only path and newText appear.
  full.content.push_back(Diff{"/w/a.txt", std::nullopt, "new", std::nullopt});
  // A Terminal's second member is written as its _meta.
  full.content.push_back(Terminal{"t1", parse(R"({"k":1})")});
  full.locations.push_back(ToolCallLocation{"/w/a.txt", 3, std::nullopt});
  full.raw_input = parse(R"({"path":"a.txt"})");
  // A raw output holding JSON null is written as "rawOutput":null, while an unset one is left out.
  full.raw_output = Json(nullptr);
  EXPECT_EQ(written(full),
            R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"edit","kind":"edit","status":"in_progress",)"
            R"("content":[{"type":"content","content":{"type":"text","text":"x"}},)"
            R"({"type":"diff","path":"/w/a.txt","newText":"new"},{"type":"terminal","terminalId":"t1","_meta":{"k":1}}],)"
            R"("locations":[{"path":"/w/a.txt","line":3}],"rawInput":{"path":"a.txt"},"rawOutput":null})");

  ToolCallUpdate status_only = tool_update("c1");
  status_only.status = ToolCallStatus::Failed;
  EXPECT_EQ(written(status_only), R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed"})");
  // In an update, every optional that is set is written out, even when it equals the ToolCall
  // defaults and even when content and locations are empty lists.
  ToolCallUpdate present = tool_update("c1", ToolKind::Other, ToolCallStatus::Pending, "t");
  present.content.emplace();
  present.locations.emplace();
  EXPECT_EQ(written(present), R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"other",)"
                              R"("status":"pending","title":"t","content":[],"locations":[]})");

  EXPECT_EQ(written(AgentMessageChunk{{text_block("hello"), "m1", std::nullopt}}),
            R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"},"messageId":"m1"})");
  // An empty std::optional<std::string> writes title as null, whereas std::nullopt, as in the next
  // case, leaves the member out.
  EXPECT_EQ(written(SessionInfoUpdate{std::optional<std::string>(), std::nullopt, std::nullopt}),
            R"({"sessionUpdate":"session_info_update","title":null})");
  EXPECT_EQ(written(SessionInfoUpdate{std::nullopt, std::optional<std::string>("2026-12-13T10:00:00Z"), std::nullopt}),
            R"({"sessionUpdate":"session_info_update","updatedAt":"2026-12-13T10:00:00Z"})");
  // An infinite cost amount becomes null, the same way an infinite annotation priority does.
  UsageUpdate usage{10, 100, UsageCost{std::numeric_limits<double>::infinity(), "USD", std::nullopt}, std::nullopt};
  EXPECT_EQ(written(usage), R"({"sessionUpdate":"usage_update","used":10,"size":100,"cost":{"amount":null,"currency":"USD"}})");

  // A path that is not UTF-8 fails the whole update; text never does.
  ToolCall bad = tool_call("c2", "edit");
  // The Diff path holds a byte that is not UTF-8. Unlike text, a path cannot be replaced, so the
  // whole update throws AcpWriteError.
  bad.content.push_back(Diff{std::string("/w/\xFF"), "old", "new", std::nullopt});
  EXPECT_THROW(serialize_session_update(bad), AcpWriteError);
  ToolCallUpdate bad_location = tool_update("c2");
  // A location path fails the same way as a Diff path, even inside an update rather than a tool
  // call.
  bad_location.locations = std::vector<ToolCallLocation>{{std::string("\xFE"), std::nullopt, std::nullopt}};
  EXPECT_THROW(serialize_session_update(bad_location), AcpWriteError);
  ToolCallUpdate raw_text = tool_update("c3");
  // Tool output text with a bad byte is still written, with the byte replaced as in the
  // content-block case.
  raw_text.content = std::vector<ToolCallContent>{ToolCallContentBlock{text_block("out \xFF"), std::nullopt}};
  EXPECT_EQ(written(raw_text), "{\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":\"c3\",\"content\":[{\"type\":"
                               "\"content\",\"content\":{\"type\":\"text\",\"text\":\"out \xEF\xBF\xBD\"}}]}");
}

// One instance of every update variant (and, through them, every block
// variant), each as the notification's params.
std::vector<SessionUpdate> every_variant() {
  // The Annotations members are audience, lastModified, priority and _meta. This instance sets all
  // of them so the schema sees each one.
  Annotations ann{std::vector<AcpRole>{AcpRole::User, AcpRole::Assistant}, "yesterday", 0.5, parse(R"({"a":1})")};
  // There is one block of each ContentBlock kind, and EmbeddedResource appears twice to cover both
  // the text and the blob contents.
  std::vector<ContentBlock> blocks = {
      TextContent{ann, "hi", parse("{}")},
      ImageContent{std::nullopt, "AAAA", "image/png", "file:///i.png", std::nullopt},
      AudioContent{std::nullopt, "UklG", "audio/wav", std::nullopt},
      ResourceLink{ann, "d", "text/plain", "n", 12, "t", "notes.md", parse("{}")},
      EmbeddedResource{std::nullopt, TextResourceContents{"text/plain", "t", "file:///a", std::nullopt}, std::nullopt},
      EmbeddedResource{ann, BlobResourceContents{"YmxvYg==", std::nullopt, "file:///b", parse("{}")}, std::nullopt},
  };
  std::vector<SessionUpdate> out;
  // Each block is sent as a user message chunk, so every block kind is checked inside a
  // notification.
  for (const auto& b : blocks) out.push_back(UserMessageChunk{{b, std::nullopt, std::nullopt}});
  out.push_back(AgentMessageChunk{{text_block("hello"), "m1", parse("{}")}});
  out.push_back(AgentThoughtChunk{{text_block("hmm"), std::nullopt, std::nullopt}});
  out.push_back(tool_call("c0", "t"));
  // This tool call carries every block kind, a Diff and a Terminal, a location with _meta, and
  // both raw members, all in one update.
  ToolCall full = tool_call("c1", "edit", ToolKind::Edit, ToolCallStatus::InProgress);
  for (const auto& b : blocks) full.content.push_back(ToolCallContentBlock{b, std::nullopt});
  full.content.push_back(Diff{"/w/a.txt", "old", "new", parse("{}")});
  full.content.push_back(Terminal{"term-1", std::nullopt});
  full.locations.push_back(ToolCallLocation{"/w/a.txt", 3, parse("{}")});
  full.raw_input = parse(R"({"path":"a.txt"})");
  full.raw_output = parse(R"("done")");
  full.meta = parse("{}");
  out.push_back(full);
  // Together with Other (tool call c0) and Edit (tool call c1), these kinds make every kind named
  // here reach the schema check once.
  for (ToolKind k : {ToolKind::Read, ToolKind::Delete, ToolKind::Move, ToolKind::Search, ToolKind::Execute,
                     ToolKind::Think, ToolKind::Fetch, ToolKind::SwitchMode}) {
    ToolCallUpdate u = tool_update("c1", k, ToolCallStatus::Completed, "title");
    u.content.emplace();
    u.locations = std::vector<ToolCallLocation>{{"/w/b", std::nullopt, std::nullopt}};
    u.raw_output = Json(nullptr);
    out.push_back(u);
  }
  // An update that carries only a status is the smallest valid tool_call_update.
  out.push_back(tool_update("c1", std::nullopt, ToolCallStatus::Failed));
  out.push_back(Plan{{{"step one", PlanEntryPriority::High, PlanEntryStatus::InProgress, std::nullopt},
                      {"step two", PlanEntryPriority::Low, PlanEntryStatus::Completed, parse("{}")}},
                     std::nullopt});
  // One command takes an input and one does not, so both shapes of AvailableCommand are validated.
  out.push_back(AvailableCommandsUpdate{
      {{"web", "search the web", AvailableCommandInput{"query", std::nullopt}, std::nullopt}, {"plan", "plan", std::nullopt, parse("{}")}},
      std::nullopt});
  out.push_back(CurrentModeUpdate{"ask", std::nullopt});
  // The three options cover a boolean value, a select with a flat option list, and a select whose
  // options are grouped.
  ConfigOption flag{"fast", "Fast", "go fast", "model_config", ConfigBoolean{true}, std::nullopt};
  ConfigOption model{"model", "Model", std::nullopt, "model",
                     ConfigSelect{"m1", std::vector<ConfigSelectOption>{{"m1", "Model 1", "first", std::nullopt}}},
                     std::nullopt};
  ConfigOption grouped{"mode", "Mode", std::nullopt, "custom_category",
                       ConfigSelect{"a", std::vector<ConfigSelectGroup>{{"g", "Group", {{"a", "A", std::nullopt, std::nullopt}}, std::nullopt}}},
                       parse("{}")};
  out.push_back(ConfigOptionUpdate{{flag, model, grouped}, std::nullopt});
  // The title is set and updatedAt is written as null. The next update sets neither and carries
  // only _meta.
  out.push_back(SessionInfoUpdate{std::optional<std::string>("Title"), std::optional<std::string>(), std::nullopt});
  out.push_back(SessionInfoUpdate{std::nullopt, std::nullopt, parse("{}")});
  // Usage is checked both with a cost and without one.
  out.push_back(UsageUpdate{10, 100, UsageCost{0.25, "USD", std::nullopt}, std::nullopt});
  out.push_back(UsageUpdate{10, 100, std::nullopt, parse("{}")});
  return out;
}

// Runs the schema check over `items` ({"def", "value"} objects); one
// verdict line per item.
std::vector<std::string> schema_verdicts(const std::vector<Json>& items) {
  // The schema comes from the installed SDK package under tests/peers/acp, so it matches the
  // client used in peer_test.
  const std::string schema =
      kestrune::testing::source_dir() + "/tests/peers/acp/node_modules/@agentclientprotocol/sdk/schema/v1/schema.json";
  // If the schema is missing, the test records a failure and returns no verdicts. The caller's
  // size check then stops the test.
  if (!std::filesystem::exists(schema)) {
    ADD_FAILURE() << "test peer missing (run scripts/setup): " << schema;
    return {};
  }
  // The temporary file name includes the process id, so test processes running at the same time do
  // not overwrite each other's input.
  const auto input = std::filesystem::temp_directory_path() / ("kestrune-acp-schema-" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, flushing the file, before the validator reads it.
    std::ofstream f(input, std::ios::binary);
    // Items are written one per line, and the validator is expected to print one verdict line for
    // each, in the same order.
    for (const auto& item : items) f << types::to_json_text(item) << "\n";
  }
  // The script reads the items on its standard input, with the schema path as its only argument.
  std::string cmd = "/usr/bin/python3 '" + kestrune::testing::source_dir() + "/tests/acp/validate_schema.py' '" +
                    schema + "' < '" + input.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit from the validator is a test failure, but the verdicts read so far are still
    // returned.
    EXPECT_EQ(::pclose(p), 0) << cmd;
  }
  // The input file is removed even when the validator failed.
  std::filesystem::remove(input);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Wraps the update in the SessionNotification params for session acp-0. The "def" member names the
// schema definition that the validator checks the value against.
Json notification_params(const SessionUpdate& u) {
  Json params = Json::object();
  serialize_field_session_id(params, "acp-0");
  params["update"] = serialize_session_update(u);
  Json item = Json::object();
  item["def"] = "SessionNotification";
  item["value"] = std::move(params);
  return item;
}

// All items except the last two must read "ok". The last two are built to break the schema and
// must start with "invalid".
TEST(AcpSchemaPeer, EveryVariantValidatesAgainstTheSdkSchema) {
  std::vector<Json> items;
  for (const auto& u : every_variant()) items.push_back(notification_params(u));
  // Two shapes the schema must refuse: an unknown tool kind, a block
  // without its text.
  Json wrong_kind = notification_params(tool_call("c9", "t", ToolKind::Read));
  // The kind is replaced after writing, since the ToolKind enum cannot hold an unknown value.
  wrong_kind["value"]["update"]["kind"] = "bogus";
  items.push_back(wrong_kind);
  Json no_text = notification_params(AgentMessageChunk{{text_block("x"), std::nullopt, std::nullopt}});
  // The text member is removed from the written content, which the writer itself would never
  // produce.
  no_text["value"]["update"]["content"].erase("text");
  items.push_back(no_text);

  auto verdicts = schema_verdicts(items);
  ASSERT_EQ(verdicts.size(), items.size());
  // The loop stops before the last two items, which are the deliberately invalid ones.
  for (size_t i = 0; i + 2 < items.size(); ++i) {
    EXPECT_EQ(verdicts[i], "ok") << types::to_json_text(items[i]["value"]);
  }
  EXPECT_TRUE(verdicts[items.size() - 2].starts_with("invalid")) << verdicts[items.size() - 2];
  EXPECT_TRUE(verdicts[items.size() - 1].starts_with("invalid")) << verdicts[items.size() - 1];
}

}  // namespace
}  // namespace kestrune::acp
