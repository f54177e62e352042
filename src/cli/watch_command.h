// `kestrune watch` and `kestrune anomaly`: the watchers and anomaly
// detectors of a running server, through the API group routine
// (api_group.h). Documents are read from local YAML files and sent as
// JSON; neither command interprets them.
//
// Routes: `watch list` GET /v1/watchers?session_id=..., `watch stop` POST
// /v1/watchers/{id}/pause, `watch start` POST /v1/watch with the document,
// `watch test` POST /v1/watch/{id}/test with {} (the id inserted as given).
// This server serves the first two only; against it the other two end with
// its non-2xx answer ("API returned 404 Not Found: ...").
#pragma once

#include <string>

#include "async/awaitable.h"
#include "cli/group_values.h"
#include "term/console.h"
#include "types/json.h"

namespace kestrune::cli {

// The file as text, read through types::read_input_file with
// kMaxInputFileBytes: "{what}: {path}" over the file-system error, the
// bound's error, or "stream did not contain valid UTF-8".
std::string read_utf8_file(const std::string& path, std::string_view what);

// Exactly one YAML document as JSON; `context` around the reader's error
// (no document or a second one included).
types::Json yaml_document_json(std::string_view text, std::string context);

async::Task<void> run_watch_command(toplevel::Watch watch, term::Console& console = term::std_console());
async::Task<void> run_anomaly_command(toplevel::Anomaly anomaly, term::Console& console = term::std_console());

}  // namespace kestrune::cli
