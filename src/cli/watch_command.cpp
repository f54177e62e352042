/*
 * Runs the watch and anomaly subcommands against a server's API group. Spec files are read as
 * UTF-8 text, parsed as one YAML document and turned into JSON, then sent through the group
 * helpers, whose answers are printed in the chosen output format. Files are read before any
 * request goes out, so a bad path or document fails locally. read_utf8_file and yaml_document_json
 * wrap each failure with a context line naming the step.
 */
#include "cli/watch_command.h"

#include <optional>
#include <variant>

#include <fmt/format.h>

#include "cli/api_group.h"
#include "remote/console_io.h"
#include "term/resource_tables.h"
#include "types/error.h"
#include "types/input_file.h"
#include "types/utf8.h"
#include "types/yaml.h"

namespace kestrune::cli {

namespace {

using types::Json;
using WatchCmd = WatchCommand;
using AnomalyCmd = AnomalyCommand;

// The server names the source `source_type`; the table reads `source`.
std::vector<Json> with_source_column(std::vector<Json> items) {
  // Only objects that lack `source` but hold `source_type` change. An item that already has
  // `source` keeps it, and non-object items pass through as they are.
  for (auto& item : items) {
    if (item.is_object() && !item.contains("source") && item.contains("source_type")) {
      item["source"] = item["source_type"];
    }
  }
  return items;
}

}  // namespace

std::string read_utf8_file(const std::string& path, std::string_view what) {
  // Every error thrown inside comes out under the context "<what>: <path>", e.g. "read watch spec
  // file: spec.yaml". That covers the read, the size bound and the UTF-8 check.
  return types::with_context(fmt::format("{}: {}", what, path), [&] {
    std::string text = types::read_input_file(path, types::kMaxInputFileBytes);
    // The check runs on the whole text after the read, so a partial text is never returned.
    if (!types::is_valid_utf8(text)) throw types::Error("stream did not contain valid UTF-8");
    return text;
  });
}

Json yaml_document_json(std::string_view text, std::string context) {
  return types::with_context(std::move(context), [&] {
    std::optional<types::YamlValue> value = types::read_yaml_value_if_present(text);
    // Text without a document yields no value and becomes this error, wrapped in `context`.
    if (!value) throw types::Error("the text holds no YAML document");
    return types::yaml_to_json(*value);
  });
}

async::Task<void> run_watch_command(toplevel::Watch watch, term::Console& console) {
  constexpr auto kGroup = remote::ApiGroup::Watch;
  auto& command = watch.subcommand.value;
  if (auto* start = std::get_if<WatchCmd::Start>(&command)) {
    // The document is read and parsed before anything is sent.
    std::string text = read_utf8_file(start->file, "read watch spec file");
    Json spec = yaml_document_json(text, "parse watch spec YAML");
    remote::RemoteClient client = remote::build_api_group_client(watch.api_base, types::process_env(), console);
    GroupCall call{{"POST", "/v1/watch", std::move(spec), "POST /v1/watch", "decode watch start body"}};
    co_await run_group_call(client, kGroup, std::move(call), watch.output, console);
    co_return;
  }
  // This one client serves the remaining subcommands; Start builds its own only after its file has
  // parsed.
  remote::RemoteClient client = remote::build_api_group_client(watch.api_base, types::process_env(), console);
  if (auto* test = std::get_if<WatchCmd::Test>(&command)) {
    // The id is concatenated into the path unchanged, and the body is an empty JSON object.
    GroupCall call{{"POST", "/v1/watch/" + test->id + "/test", Json::object(), "POST /v1/watch/:id/test",
                    "decode watch test body"}};
    co_await run_group_call(client, kGroup, std::move(call), watch.output, console);
  } else if (auto* list = std::get_if<WatchCmd::List>(&command)) {
    GroupRequest request{"GET", remote::route_with_query("/v1/watchers", {{"session_id", list->session_id}}),
                         std::nullopt, "GET /v1/watchers",
                         "decode watch list body"};
    // group_list yields the answer's items, which print_list renders with watch.output and the
    // watch table renderer.
    std::vector<Json> items = co_await group_list(client, kGroup, std::move(request));
    print_list(with_source_column(std::move(items)), watch.output, term::render_watch_table, console);
  } else {
    // This branch is reached for the one remaining alternative. std::get throws
    // std::bad_variant_access if the command holds any other.
    auto& stop = std::get<WatchCmd::Stop>(command);
    GroupRequest request{"POST", "/v1/watchers/" + stop.id + "/pause", std::nullopt, "POST /v1/watchers/:id/pause",
                         ""};
    (void)co_await send_group_request(client, kGroup, std::move(request));
    console.out(fmt::format("stopped: {}\n", stop.id));
  }
}

async::Task<void> run_anomaly_command(toplevel::Anomaly anomaly, term::Console& console) {
  constexpr auto kGroup = remote::ApiGroup::Anomaly;
  auto& command = anomaly.subcommand.value;
  // Every anomaly subcommand carries a `file`, so the spec is read and parsed the same way before
  // the Run and Test paths split.
  const std::string& file = std::visit([](const auto& c) -> const std::string& { return c.file; }, command);
  std::string text = read_utf8_file(file, "read anomaly spec file");
  Json spec = yaml_document_json(text, "parse anomaly spec YAML");
  if (std::holds_alternative<AnomalyCmd::Run>(command)) {
    remote::RemoteClient client = remote::build_api_group_client(anomaly.api_base, types::process_env(), console);
    GroupCall call{{"POST", "/v1/anomaly/run", std::move(spec), "POST /v1/anomaly/run", "decode anomaly run body"}};
    co_await run_group_call(client, kGroup, std::move(call), anomaly.output, console);
    co_return;
  }
  auto& test = std::get<AnomalyCmd::Test>(command);
  // The data is read only once the document parsed.
  Json body = Json::object();
  body["spec"] = std::move(spec);
  // The CSV goes as text inside the JSON body, under the same UTF-8 check and size bound as the
  // spec.
  body["csv"] = read_utf8_file(test.data, "read data CSV");
  body["ts_col"] = test.ts_col;
  body["val_col"] = test.val_col;
  remote::RemoteClient client = remote::build_api_group_client(anomaly.api_base, types::process_env(), console);
  GroupRequest request{"POST", "/v1/anomaly/test", std::move(body), "POST /v1/anomaly/test",
                       "decode anomaly test body"};
  Json answer = co_await group_json(client, kGroup, std::move(request));
  // Only "table" uses the anomaly report renderer; every other output value goes to
  // print_structured_output.
  if (anomaly.output == "table") {
    console.out(term::render_anomaly_report(answer));
  } else {
    remote::print_structured_output(answer, anomaly.output, console);
  }
}

}  // namespace kestrune::cli
