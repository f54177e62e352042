/*
 * Checks Toolbox registration, where register_tool replaces an entry of the same name and
 * try_register_tool refuses a taken name with a ToolboxError. It also checks exact-name lookup,
 * the tool specs built from the entries, and that copies keep separate entries. The error types'
 * display and diagnostic forms are checked too. IdleClient stands in for a tool source, and the
 * tool helper builds descriptors with a minimal object schema.
 */
#include "agent/toolbox.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrune::agent {
namespace {

// A tool source that is never called: these tests only look at registration.
class IdleClient final : public McpClient {
 public:
  // Each override returns at once with a fixed or empty value, since no test calls them.
  asio::awaitable<ToolSourceIdentity> connect() override { co_return ToolSourceIdentity{"fake", "0"}; }
  asio::awaitable<std::vector<ToolDescriptor>> list_tools() override { co_return std::vector<ToolDescriptor>{}; }
  asio::awaitable<CallToolResult> call_tool(std::string, types::Json) override { co_return CallToolResult{}; }
  asio::awaitable<void> shutdown() override { co_return; }
};

// An empty description leaves the descriptor's description unset, which later surfaces as nullopt
// in the specs. Every descriptor gets the same minimal object schema.
ToolDescriptor tool(std::string name, std::string description = "", bool writes = false) {
  ToolDescriptor d;
  d.name = std::move(name);
  if (!description.empty()) d.description = std::move(description);
  d.parameters = types::Json::object({{"type", "object"}});
  d.changes_state = writes;
  return d;
}

// Two distinct clients let each test tell entries apart by pointer and follow their use counts.
class ToolboxTest : public ::testing::Test {
 protected:
  std::shared_ptr<McpClient> first = std::make_shared<IdleClient>();
  std::shared_ptr<McpClient> second = std::make_shared<IdleClient>();
  Toolbox box;
};

TEST_F(ToolboxTest, RegisterReplacesAnEntryOfTheSameName) {
  box.register_tool(tool("read_file", "old"), first);
  box.register_tool(tool("read_file", "new"), second);
  ASSERT_EQ(box.size(), 1u);
  const auto* entry = box.find("read_file");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->descriptor.description, "new");
  EXPECT_EQ(entry->client, second);
  // A use count of 1 means only the fixture's own pointer is left, so the box dropped the replaced
  // client.
  EXPECT_EQ(first.use_count(), 1) << "the replaced client handle is released";
}

TEST_F(ToolboxTest, TryRegisterRefusesATakenNameAndKeepsTheFirstEntry) {
  box.try_register_tool(tool("read_file", "first"), first);
  try {
    box.try_register_tool(tool("read_file", "second"), second);
    FAIL() << "no error";
  } catch (const ToolboxError& e) {
    EXPECT_EQ(e.kind(), ToolboxError::Kind::AlreadyRegistered);
    EXPECT_EQ(e.tool(), "read_file");
    EXPECT_STREQ(e.what(), "tool read_file already registered");
  }
  EXPECT_EQ(box.find("read_file")->descriptor.description, "first");
  EXPECT_EQ(box.find("read_file")->client, first);
  // Likewise, the failed registration kept no copy of the second client.
  EXPECT_EQ(second.use_count(), 1) << "the refused client handle is released";
}

// Lookups neither fold case nor trim, so "READ" and "read " match neither entry.
TEST_F(ToolboxTest, NamesAreExactAndCaseSensitive) {
  box.try_register_tool(tool("Read"), first);
  box.try_register_tool(tool("read"), second);
  EXPECT_EQ(box.size(), 2u);
  EXPECT_EQ(box.find("READ"), nullptr);
  EXPECT_EQ(box.find("read "), nullptr);
  EXPECT_EQ(box.find("Read")->client, first);
}

TEST_F(ToolboxTest, ToolSpecsCopyNameDescriptionAndSchemaOfEveryEntry) {
  EXPECT_TRUE(toolbox_tool_specs(box).empty());
  box.register_tool(tool("read_file", "Read a file"), first);
  box.register_tool(tool("write_file", "", true), first);
  box.register_tool(tool("grep", "Search"), second);
  auto specs = toolbox_tool_specs(box);
  // The specs are sorted by name because the test assumes no order from toolbox_tool_specs.
  std::sort(specs.begin(), specs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0], (llm::ToolSpec{"grep", "Search", types::Json::object({{"type", "object"}})}));
  EXPECT_EQ(specs[1].name, "read_file");
  EXPECT_EQ(specs[2].name, "write_file");
  EXPECT_EQ(specs[2].description, std::nullopt);
}

// Registering into the copy leaves the original at one entry, while the copied entry still points
// to the same client.
TEST_F(ToolboxTest, CopiesShareClientsButNotEntries) {
  box.register_tool(tool("a"), first);
  Toolbox copy = box;
  copy.register_tool(tool("b"), second);
  EXPECT_EQ(box.size(), 1u);
  EXPECT_EQ(copy.find("a")->client, first);
}

TEST(ToolboxError, DiagnosticForms) {
  ToolboxError taken(ToolboxError::Kind::AlreadyRegistered, "x");
  ToolboxError missing(ToolboxError::Kind::NotFound, "t");
  EXPECT_EQ(taken.debug(), R"(AlreadyRegistered("x"))");
  EXPECT_STREQ(missing.what(), "tool t not found");
  EXPECT_EQ(missing.debug(), R"(NotFound("t"))");
  // debug(true) gives the multi-line form, with the argument indented four spaces and a trailing
  // comma.
  EXPECT_EQ(missing.debug(true), "NotFound(\n    \"t\",\n)");
  EXPECT_EQ(missing.cause(), nullptr);
}

TEST(McpError, DisplayAndDiagnosticForms) {
  struct Case {
    McpError::Kind kind;
    const char* display;
    const char* diagnostic;
  };
  const Case cases[] = {
      {McpError::Kind::Transport, "transport: m", R"(Transport("m"))"},
      {McpError::Kind::InvalidArgument, "invalid argument: m", R"(InvalidArgument("m"))"},
      {McpError::Kind::ToolNotFound, "tool not found: m", R"(ToolNotFound("m"))"},
      {McpError::Kind::ServerError, "server returned error: m", R"(ServerError("m"))"},
      {McpError::Kind::Protocol, "protocol: m", R"(Protocol("m"))"},
      {McpError::Kind::AuthenticationRequired, "authentication required: m", R"(AuthRequired("m"))"},
      {McpError::Kind::AuthenticationFailed, "authentication failed: m", R"(AuthFailed("m"))"},
  };
  // Each kind's display is a fixed prefix plus the message. Its diagnostic uses the variant name,
  // shortened to AuthRequired and AuthFailed for the two authentication kinds.
  for (const auto& c : cases) {
    McpError e(c.kind, "m");
    EXPECT_STREQ(e.what(), c.display);
    EXPECT_EQ(e.debug(), c.diagnostic);
  }
}

}  // namespace
}  // namespace kestrune::agent
