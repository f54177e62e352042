/*
 * Implements the demo note tool source. descriptors() builds the two tool schemas, and
 * with_demo_tools registers them on a copy of a toolbox against one shared DemoNoteTools. The
 * coroutine entry points delegate to call(), which reads or replaces the note under mu_.
 */
#include "core/demo_tools.h"

#include "types/utf8.h"

namespace kestrune::core {

const std::string DemoNoteTools::kInitialNote =
    "(demo 便签为空) — execute 模式下用 demo_write_note 写入；consult 模式下写入会被拦截。";

// Builds both JSON Schemas anew on each call. The last field of each descriptor is false for the
// read tool and true for the write tool; that is the flag consult turns look at.
std::vector<agent::ToolDescriptor> DemoNoteTools::descriptors() {
  types::Json read_params = types::Json::object();
  read_params["type"] = "object";
  read_params["properties"] = types::Json::object();

  types::Json text = types::Json::object();
  text["type"] = "string";
  text["description"] = "New note contents.";
  types::Json write_params = types::Json::object();
  write_params["type"] = "object";
  write_params["properties"] = types::Json::object();
  write_params["properties"]["text"] = std::move(text);
  // Only "text" is required; the read tool's schema has no properties at all.
  write_params["required"] = types::Json::array({"text"});

  return {
      {std::string(kDemoReadNoteTool),
       "[READ] Read the contents of the in-memory demo note. No args. Safe in consult (read-only) mode — observes, "
       "never mutates.",
       std::move(read_params), false},
      {std::string(kDemoWriteNoteTool),
       "[WRITE] Overwrite the in-memory demo note. Args: text (string, required). A mutation — hidden + denied in "
       "consult mode (writes a `consult.denied` audit row), allowed in execute mode.",
       std::move(write_params), true},
  };
}

asio::awaitable<agent::ToolSourceIdentity> DemoNoteTools::connect() {
  co_return agent::ToolSourceIdentity{std::string(kServerName), std::string(kServerVersion)};
}

asio::awaitable<std::vector<agent::ToolDescriptor>> DemoNoteTools::list_tools() { co_return descriptors(); }

// call() does all the work synchronously, so this coroutine finishes without ever suspending.
asio::awaitable<agent::CallToolResult> DemoNoteTools::call_tool(std::string name, types::Json arguments) {
  co_return call(name, arguments);
}

asio::awaitable<void> DemoNoteTools::shutdown() { co_return; }

agent::CallToolResult DemoNoteTools::call(std::string_view name, const types::Json& arguments) {
  agent::CallToolResult result;
  if (name == kDemoReadNoteTool) {
    // Holding the lock while copying note_ means a read sees the whole old or the whole new note,
    // never a mix.
    std::lock_guard lock(mu_);
    result.text = "便签内容：" + note_;
    return result;
  }
  if (name == kDemoWriteNoteTool) {
    std::string text;
    // A non-object argument, a missing "text" or a non-string "text" all leave text empty and fall
    // into the error below, so {"text": 5} is rejected.
    if (arguments.is_object()) {
      auto it = arguments.find("text");
      if (it != arguments.end() && it->is_string()) text = it->get<std::string>();
    }
    // Blank-only text is refused, but accepted text is stored untrimmed, so "  hi " is saved with
    // its spaces.
    if (types::trim_unicode_white_space(text).empty()) {
      result.text = "demo_write_note 需要非空的 `text` 参数";
      result.is_error = true;
      return result;
    }
    {
      std::lock_guard lock(mu_);
      note_ = text;
    }
    result.text = "已写入 demo 便签：" + text;
    return result;
  }
  // Any other name gives an error result rather than an exception.
  result.text = "unknown demo tool: " + std::string(name);
  result.is_error = true;
  return result;
}

// The copy keeps every tool of boot. Both descriptors point at the same new source, so reads see
// the writes made through this toolbox.
agent::Toolbox with_demo_tools(const agent::Toolbox& boot) {
  agent::Toolbox out = boot;
  auto source = std::make_shared<DemoNoteTools>();
  for (auto& descriptor : DemoNoteTools::descriptors()) out.register_tool(std::move(descriptor), source);
  return out;
}

}  // namespace kestrune::core
