// `kestrune outcomes`, `watch`, `anomaly` and `audit` run as a program
// against a loopback fixture server: the requests they send, what they
// print and what they write.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/compliance.h"
#include "cli/run_binary.h"
#include "cli/watch_command.h"
#include "http/fixture_server.h"
#include "types/error_text.h"
#include "types/time.h"

namespace kestrune::cli {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using testing::RunOptions;
using testing::run_kestrune;

// A directory of its own per test, removed at the end.
struct ScratchDir {
  std::filesystem::path root;
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array rather than a
  // string literal.
  ScratchDir() {
    char tpl[] = "/tmp/kestrune-report-XXXXXX";
    root = mkdtemp(tpl);
  }
  // Removes the directory and all the files a test wrote in it.
  ~ScratchDir() { std::filesystem::remove_all(root); }
  std::string path() const { return root.string(); }
};

// Credentials come from these two variables, and every request then carries the same authorization
// header.
RunOptions owner() {
  RunOptions o;
  o.env = {{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "p"}};
  return o;
}

// The temporary stream writes, truncates any old contents and closes at the end of the statement.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(OutcomesCommand, RecordListSummaryAndTimeseries) {
  // Responses are served in the order they are queued. Each command below takes the next one, and
  // the two refused record runs consume none.
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(201, R"({"ok":true})"));
  std::string rows = "[";
  // Seven rows dated 2026-01-01 to 2026-01-07 with values 0 to 6.
  for (int i = 0; i < 7; ++i) {
    rows += std::string(i ? "," : "") + R"({"attributed_at":"2026-01-0)" + std::to_string(i + 1) +
            R"(T00:00:00Z","agent_name":"a","kind":"custom","value":)" + std::to_string(i) + "}";
  }
  rows += "]";
  server.enqueue(ScriptedResponse::text(200, rows));
  const std::string summary =
      R"({"range":"30d","summary":{"by_kind":{"hours_saved":{"sum":3.5,"count":2,"avg":1.75}}}})";
  server.enqueue(ScriptedResponse::text(200, summary));
  server.enqueue(ScriptedResponse::text(200, summary));
  server.enqueue(ScriptedResponse::text(200, R"({"days":[]})"));
  server.enqueue(ScriptedResponse::text(503, "x"));
  server.enqueue(ScriptedResponse::text(200, R"({"not":"a list"})"));
  auto run = [&](std::vector<std::string> args, const RunOptions& opts = owner()) {
    args.insert(args.begin(), {"outcomes", "--api-base", server.url()});
    return run_kestrune(args, opts);
  };

  auto record = run({"record", "--agent-name", "a", "--kind", "hours_saved", "--value", "0"});
  EXPECT_EQ(record.out, "{\n  \"ok\": true\n}\n") << record.err;
  // A value of 0 is sent as 0.0, and the options not given are sent as null.
  EXPECT_EQ(server.wait_request(0).body,
            R"({"agent_name":"a","kind":"hours_saved","value":0.0,"session_id":null,"unit":null,"description":null})");

  auto list = run({"list", "--kind", "custom", "--limit", "5"});
  // Without --range the query uses 30d, and the query parameters are in the order range, limit,
  // kind.
  EXPECT_EQ(server.wait_request(1).target, "/v1/outcomes?range=30d&limit=5&kind=custom");
  EXPECT_EQ(list.out.rfind("RECORDED_AT", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("2026-01-05T00:00:00Z"), std::string::npos) << list.out;
  // The server sent seven rows, but the client prints only up to --limit: the fifth date is shown
  // and the sixth is not.
  EXPECT_EQ(list.out.find("2026-01-06"), std::string::npos) << "cut to the limit";

  auto table = run({"summary"});
  EXPECT_EQ(server.wait_request(2).target, "/v1/outcomes/summary?range=30d");
  EXPECT_NE(table.out.find("hours_saved"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("3.50"), std::string::npos) << table.out;
  // Takes the second queued summary. In YAML output the keys are quoted.
  auto yaml = run({"--output", "yaml", "summary"});
  EXPECT_EQ(yaml.out.rfind("\"range\": \"30d\"\n", 0), 0u) << yaml.out;
  // An unknown --output value still prints indented JSON.
  auto series = run({"--output", "xml", "timeseries", "--kind", "custom"});
  EXPECT_EQ(series.out, "{\n  \"days\": []\n}\n");
  // Index 4 because the YAML summary was request 3.
  EXPECT_EQ(server.wait_request(4).target, "/v1/outcomes/timeseries?range=30d&kind=custom");

  // A 503 on summary is reported as the subsystem not being enabled.
  auto unavailable = run({"summary"});
  EXPECT_EQ(unavailable.status, 1);
  EXPECT_NE(unavailable.err.find("outcome-telemetry subsystem is not enabled"), std::string::npos);
  // A JSON object where a list is expected fails at decoding.
  auto object = run({"--output", "json", "list"});
  EXPECT_EQ(object.err.rfind("Error: decode list body\n", 0), 0u) << object.err;

  // Refused before anything is sent, the kind first.
  auto kind = run({"record", "--agent-name", "a", "--kind", "foo", "--value=-1"});
  EXPECT_EQ(kind.err,
            "Error: unknown kind 'foo': expected one of revenue_usd, cost_saved_usd, hours_saved, deals_closed, "
            "tickets_resolved, custom\n");
  auto negative = run({"record", "--agent-name", "a", "--kind", "custom", "--value=-0.01"});
  EXPECT_EQ(negative.err, "Error: --value must be non-negative\n");
  // Seven queued responses and seven requests: the two refused record runs sent nothing.
  EXPECT_EQ(server.requests().size(), 7u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Basic dTpw") << r.target;
}

TEST(WatchAndAnomalyCommands, RoutesDocumentsAndRefusals) {
  ScratchDir dir;
  const std::filesystem::path root(dir.path());
  write_file(root / "two.yaml", "a: 1\n---\nb: 2\n");
  write_file(root / "spec.yaml", "name: kpi\ndetector: {kind: zscore, threshold: 3}\n");
  write_file(root / "data.csv", "ts,value\n1,2\n");
  write_file(root / "scalar.yaml", "just text\n");
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, R"([{"id":"w1","name":"n","source_type":"sql","status":"active"}])"));
  server.enqueue(ScriptedResponse::text(204, ""));
  server.enqueue(ScriptedResponse::text(404, R"({"code":"not_found"})"));
  server.enqueue(ScriptedResponse::text(201, R"({"id":"w9"})"));
  server.enqueue(ScriptedResponse::text(422, "not a watch"));
  server.enqueue(ScriptedResponse::text(200, R"({"matched":2})"));
  server.enqueue(ScriptedResponse::text(200, R"({"anomalies":[],"summary":"none"})"));
  auto watch = [&](std::vector<std::string> args, const RunOptions& opts = RunOptions{}) {
    args.insert(args.begin(), {"watch", "--api-base", server.url()});
    return run_kestrune(args, opts);
  };

  // Only this run has credentials. The others below use plain RunOptions.
  auto list = watch({"list", "--session-id", "s1"}, owner());
  EXPECT_EQ(server.wait_request(0).target, "/v1/watchers?session_id=s1");
  EXPECT_EQ(server.wait_request(0).header("authorization"), "Basic dTpw");
  EXPECT_NE(list.out.find("w1"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("sql"), std::string::npos) << list.out;

  // A 204 with an empty body still prints the confirmation line.
  EXPECT_EQ(watch({"stop", "--id", "w1"}).out, "stopped: w1\n");
  EXPECT_EQ(server.wait_request(1).method, "POST");
  // stop is sent as a POST to the watcher's pause route.
  EXPECT_EQ(server.wait_request(1).target, "/v1/watchers/w1/pause");
  EXPECT_FALSE(server.wait_request(1).header("authorization").has_value()) << "no credentials without the variables";
  auto missing = watch({"stop", "--id", "w2"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // A 404 becomes an error with the status, its reason phrase and the raw body, and nothing goes
  // to stdout.
  EXPECT_EQ(missing.err, "Error: API returned 404 Not Found: {\"code\":\"not_found\"}\n");

  // Two documents: refused before anything is sent.
  auto two = watch({"start", "--file", (root / "two.yaml").string()});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err.rfind("Error: parse watch spec YAML\n", 0), 0u) << two.err;
  auto start = watch({"--output", "yaml", "start", "--file", (root / "spec.yaml").string()});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out, "\"id\": \"w9\"\n");
  auto posted = server.wait_request(3);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.target, "/v1/watch");
  EXPECT_EQ(posted.header("content-type"), "application/json");
  // The YAML spec is sent as compact JSON, with the integer threshold kept as 3.
  EXPECT_EQ(posted.body, R"({"name":"kpi","detector":{"kind":"zscore","threshold":3}})");
  // The client does not judge the document; the server's refusal is the error.
  auto scalar = watch({"start", "--file", (root / "scalar.yaml").string()});
  // A plain scalar document is sent as a JSON string.
  EXPECT_EQ(server.wait_request(4).body, R"("just text")");
  EXPECT_EQ(scalar.status, 1);
  EXPECT_EQ(scalar.out, "");
  EXPECT_EQ(scalar.err, "Error: API returned 422 Unprocessable Entity: not a watch\n");
  auto tested = watch({"test", "--id", "w1"});
  EXPECT_EQ(tested.out, "{\n  \"matched\": 2\n}\n") << tested.err;
  EXPECT_EQ(server.wait_request(5).method, "POST");
  EXPECT_EQ(server.wait_request(5).target, "/v1/watch/w1/test");
  // test is a POST with an empty JSON object as its body.
  EXPECT_EQ(server.wait_request(5).body, "{}");

  auto anomaly = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"anomaly", "--api-base", server.url(), "--output", "json"});
    return run_kestrune(args);
  };
  // The body carries the parsed spec, the CSV text as read, and the default column names ts and
  // value.
  auto test = anomaly({"test", "--file", (root / "spec.yaml").string(), "--data", (root / "data.csv").string()});
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(server.wait_request(6).body,
            R"({"spec":{"name":"kpi","detector":{"kind":"zscore","threshold":3}},"csv":"ts,value\n1,2\n",)"
            R"("ts_col":"ts","val_col":"value"})");
  auto no_data = anomaly({"test", "--file", (root / "spec.yaml").string(), "--data", (root / "none.csv").string()});
  EXPECT_EQ(no_data.err.rfind("Error: read data CSV: " + (root / "none.csv").string() + "\n", 0), 0u) << no_data.err;
  // Both files are bad, but the spec error is reported, so the spec is read before the data.
  auto spec_first = anomaly({"test", "--file", (root / "two.yaml").string(), "--data", (root / "none.csv").string()});
  EXPECT_EQ(spec_first.err.rfind("Error: parse anomaly spec YAML\n", 0), 0u) << spec_first.err;
  // 2 MiB of nested brackets: refused where the nesting limit is crossed, as
  // --config refuses it (a walk without the limit would spin for an hour).
  write_file(root / "deep.yaml", std::string(size_t{1} << 20, '[') + std::string(size_t{1} << 20, ']'));
  auto deep = watch({"start", "--file", (root / "deep.yaml").string()});
  EXPECT_EQ(deep.status, 1);
  EXPECT_EQ(deep.err.rfind("Error: parse watch spec YAML\n", 0), 0u) << deep.err;
  // Column 513 is the 513th '[', so the nesting limit is crossed there.
  EXPECT_NE(deep.err.find("recursion limit exceeded at line 1 column 513"), std::string::npos) << deep.err;
  // Still seven: none of the refused runs reached the server.
  EXPECT_EQ(server.requests().size(), 7u) << "the refusals sent nothing";
}

// The one read behind `watch start`, `anomaly run` and `anomaly test`.
TEST(WatchAndAnomalyCommands, TheDocumentIsReadInOnePassWithTheReadersLimits) {
  // Returns the full error chain text when reading fails, and "<read>" when the text is accepted.
  auto refusal = [](std::string_view text) -> std::string {
    try {
      (void)yaml_document_json(text, "parse spec");
    } catch (const std::exception&) {
      return types::error_chain_text(std::current_exception());
    }
    return "<read>";
  };
  const size_t levels = size_t{1} << 20;
  std::string block;
  // 2^19 copies of "- ", each one level deeper than the one before.
  for (int i = 0; i < (1 << 19); ++i) block += "- ";
  struct Case {
    const char* name;
    std::string text;
    const char* refused;  // within the error's text
  };
  const Case cases[] = {
      {"nested flow sequences", std::string(levels, '[') + std::string(levels, ']'),
       "recursion limit exceeded at line 1 column 513"},
      {"nested block sequences", block + "x\n", "recursion limit exceeded at line 1 column 1025"},
      {"no document", "# nothing\n", "the text holds no YAML document"},
      {"two documents", "a: 1\n---\nb: 2\n", "the text holds more than one YAML document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = refusal(c.text);
    // Each error chain starts with the context passed to the reader.
    EXPECT_EQ(got.rfind("parse spec", 0), 0u) << got;
    EXPECT_NE(got.find(c.refused), std::string::npos) << got;
  }
  // A document that is null is a document.
  EXPECT_EQ(yaml_document_json("---\n", "parse spec"), types::Json(nullptr));
}

// A one-row bundle rendered by the library's own JSON renderer, so the CLI's output can be checked
// byte for byte against what the server sent.
std::string bundle_json() {
  audit::ComplianceBundle b;
  b.header.tenant_id = "t";
  b.header.window = {*types::parse_rfc3339("2026-01-01T00:00:00Z"), *types::parse_rfc3339("2026-02-01T00:00:00Z")};
  b.header.generated_at = *types::parse_rfc3339("2026-02-01T00:00:00Z");
  // The last value starts with "abcdef0123456789". Those 16 characters, followed by an ellipsis,
  // are what the CLI prints as the chain seal.
  b.header.chain_proof = {1, 1, 1, std::string(64, '0'), "abcdef0123456789" + std::string(48, 'f')};
  // Row id 1 at 2026-01-05 by owner, which must show up as a line of transcript.md.
  b.rows.push_back({1, *types::parse_rfc3339("2026-01-05T00:00:00Z"), "owner", "session.create", std::nullopt, ""});
  return audit::render_bundle_json(b);
}

TEST(AuditCommand, ExportAndBundleWriteWhatTheServerSentAndRefuseOnErrors) {
  ScratchDir dir;
  const std::filesystem::path root(dir.path());
  const std::string bundle = bundle_json();
  // Queued in the order of the six runs below: CSV export, 501, 409, good bundle, bundle with
  // trailing text, 400.
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, "id,ts\r\n", "text/csv"));
  server.enqueue(ScriptedResponse::text(501, R"({"message":"pdf"})"));
  server.enqueue(ScriptedResponse::text(409, R"({"first_broken_id":3})"));
  server.enqueue(ScriptedResponse::text(200, bundle));
  server.enqueue(ScriptedResponse::text(200, bundle + "x"));
  server.enqueue(ScriptedResponse::text(400, "bad"));
  auto run = [&](std::vector<std::string> args) {
    // The base comes from url("//"), yet the target checked below is still "/v1/audit/exports".
    args.insert(args.begin(), {"audit", "--api-base", server.url("//")});
    return run_kestrune(args, owner());
  };
  const std::vector<std::string> window{"--framework", "soc2", "--from", "2026-01-01T00:00:00Z", "--to",
                                        "2026-02-01T00:00:00Z"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    // The framework and window flags go right after the subcommand name, and the test's own flags
    // go after them.
    head.insert(head.begin() + 1, window.begin(), window.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  const std::string csv = (root / "out.csv").string();
  auto exported = run(with({"export"}, {"--output", csv, "--format", "csv"}));
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  // "id,ts\r\n" is 7 bytes. The report goes to stderr and nothing goes to stdout.
  EXPECT_EQ(exported.err, "wrote 7 bytes to " + csv + "\n");
  EXPECT_EQ(testing::slurp(csv), "id,ts\r\n");
  auto request = server.wait_request(0);
  EXPECT_EQ(request.target, "/v1/audit/exports");
  EXPECT_EQ(request.body,
            R"({"framework":"soc2","format":"csv","from":"2026-01-01T00:00:00Z","to":"2026-02-01T00:00:00Z"})");
  EXPECT_EQ(request.header("authorization"), "Basic dTpw");

  auto pdf = run(with({"export"}, {"--output", (root / "x.pdf").string(), "--format", "pdf"}));
  // The server's body is printed to stderr before the error line, and no output file is created.
  EXPECT_EQ(pdf.err, "{\"message\":\"pdf\"}\nError: export format not implemented (likely pdf)\n");
  EXPECT_FALSE(std::filesystem::exists(root / "x.pdf"));

  const std::filesystem::path out = root / "evidence" / "deep";
  auto broken = run(with({"bundle"}, {"--out", out.string()}));
  EXPECT_EQ(broken.err, "{\"first_broken_id\":3}\nError: audit chain broken inside window; bundle refused (see stderr)\n");
  // A 409 refuses the bundle before any directory is made, not even the first level of --out.
  EXPECT_FALSE(std::filesystem::exists(root / "evidence"));

  // On success the nested --out directory is created.
  auto written = run(with({"bundle"}, {"--out", out.string()}));
  ASSERT_EQ(written.status, 0) << written.err;
  // A bundle is requested in JSON format over the same window.
  EXPECT_EQ(server.wait_request(3).body,
            R"({"framework":"soc2","format":"json","from":"2026-01-01T00:00:00Z","to":"2026-02-01T00:00:00Z"})");
  // The JSON file holds exactly what the server sent.
  EXPECT_EQ(testing::slurp((out / "audit-bundle.json").string()), bundle);
  EXPECT_NE(testing::slurp((out / "transcript.md").string()).find("| 1 | 2026-01-05 00:00:00 UTC | owner |"),
            std::string::npos);
  // One row gives the range 1–1 with count 1. The file paths follow, one per line.
  EXPECT_EQ(written.out, "evidence bundle written to " + out.string() +
                             "\n  rows 1\u20131 (1) \u00b7 chain seal abcdef0123456789\u2026\n  " +
                             (out / "audit-bundle.json").string() + "\n  " + (out / "transcript.md").string() + "\n");

  auto trailing = run(with({"bundle"}, {"--out", (root / "other").string()}));
  // Text after the JSON makes the bundle fail to parse, and nothing is written.
  EXPECT_EQ(trailing.err.rfind("Error: parse compliance bundle JSON\n", 0), 0u) << trailing.err;
  EXPECT_FALSE(std::filesystem::exists(root / "other"));
  auto other = run(with({"export"}, {"--output", csv}));
  // A 400 on export echoes the body, then reports only "HTTP 400" with no reason phrase.
  EXPECT_EQ(other.err, "bad\nError: API returned HTTP 400\n");
}

}  // namespace
}  // namespace kestrune::cli
