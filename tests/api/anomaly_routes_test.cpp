/*
 * Exercises the anomaly back-test and run routes of the API router in-process. The AnomalyRoutes
 * fixture builds an AppState over in-memory sessions and then a router from it. test() wraps a
 * detector spec and CSV text into the JSON body that POST /v1/anomaly/test expects, and message()
 * pulls the error text out of a reply. The cases pin the exact JSON of a detected anomaly, the CSV
 * parser's line-numbered errors, the detector checks and which body shapes are refused with 422.
 * They also pin the fixed 503 of the run route.
 */
#include <gtest/gtest.h>

#include "api/routes.h"
#include "api_fixture.h"

namespace anomaly_routes_test {

using namespace kestrune;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;
using types::Json;

class AnomalyRoutes : public ::testing::Test {
 protected:
  // Declared before router so it is initialised first: the router's initialiser reads it, and
  // members initialise in declaration order.
  api::AppState state = testing_api::test_state(std::make_shared<testing_api::MemorySessions>());
  // The lambda runs once at construction and keeps a LogCapture at "error" in scope only while the
  // router is built.
  web::Router router = [this] {
    testing_web::LogCapture quiet("error");
    return api::build_api_router(state);
  }();

  web::Response post(const std::string& target, const std::string& body) {
    // router.handle returns an awaitable; run drives it to completion and hands back the finished
    // Response.
    return run(router.handle(json_request("POST", target, body)));
  }
  // A back-test body: the z-score spec (or `detector`) with the CSV.
  web::Response test(const std::string& csv,
                     const std::string& detector = R"({"kind":"z_score","sigma_threshold":1.5,"min_count":3})",
                     const std::string& ts_col = "ts", const std::string& extra = "") {
    // The spec is built by concatenation. detector is spliced in as raw JSON, and extra goes just
    // before the closing brace, so extra must start with a comma. val_col is always "value", so
    // every CSV here must name its value column that way.
    Json body = Json::object();
    body["spec"] = types::parse_json(R"({"id":"cpu","kpi_query":"SELECT 1","window":60,"detector":)" + detector +
                                     R"(,"cool_off":0,"on_anomaly":{"kind":"notify","channel":"ops"})" + extra + "}");
    body["csv"] = csv;
    body["ts_col"] = ts_col;
    body["val_col"] = "value";
    return post("/v1/anomaly/test", types::to_json_text(body));
  }
  // Falls back to the whole body when the reply's JSON has no "message" member.
  static std::string message(const web::Response& r) { return types::parse_json(r.body).value("message", r.body); }
};

TEST_F(AnomalyRoutes, TheZScoreSeriesAnswersOneAnomalyInUtcOffsetForm) {
  auto res = test("ts,value\n1704067200,10\n1704067201,10\n2024-01-01 08:00:02+08:00,10\n1704067203.0e0,50\n");
  EXPECT_EQ(res.status, 400);  // "1704067203.0e0" is no timestamp
  EXPECT_EQ(message(res),
            "bad request: CSV parse error: line 5: unparseable timestamp '1704067203.0e0' (expected RFC3339 or "
            "integer epoch seconds)");

  // Header names are trimmed, a lowercase t and z are accepted in RFC3339, and " 5e1 " parses as
  // 50. Worked z-score for the last row: values 10,10,10,50 have mean 20. The squared deviations
  // 100,100,100,900 sum to 1200, and 1200/4 = 300, whose root is 17.3205. The score is
  // (50-20)/17.3205 = 1.732, above the 1.5 threshold. The 500 ms fraction is printed as .500.
  res =
      test(" ts , value \n1704067200,10\n1704067201,10\n2024-01-01 08:00:02+08:00,10\n2024-01-01t00:00:03.5z, 5e1 \n");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(
      res.body,
      R"x({"anomalies":[{"ts":"2024-01-01T00:00:03.500+00:00","value":50.0,"mean":20.0,"std":17.320508075688775,)x"
      R"x("score":1.7320508075688772,"description":"Z-score 1.73 exceeds threshold 1.50 (mean=20.0000, σ=17.3205)"}],)x"
      R"x("summary":"1 anomalies in 4 points (detector: zscore)"})x");

  // A negative epoch second is accepted, and alpha 0 with min_count 0 is a valid EWMA config; one
  // point yields no anomaly.
  res = test("ts,value\n-1,10\n", R"({"kind":"ewma","alpha":0,"sigma_threshold":2,"min_count":0})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(types::parse_json(res.body)["summary"], "0 anomalies in 1 points (detector: ewma)");
  // Columns are found by header name, not by position. The 50 row is flagged at epoch 2 and
  // printed without a fraction because the second is whole.
  res = test("value,ts\n10,-1\n10,0\n10,1\n50,2\n");
  EXPECT_EQ(types::parse_json(res.body)["anomalies"][0]["ts"], "1970-01-01T00:00:02+00:00");
  // A header with no rows still succeeds and reports zero points.
  EXPECT_EQ(types::parse_json(test("ts,value\n").body)["summary"], "0 anomalies in 0 points (detector: zscore)");
}

TEST_F(AnomalyRoutes, CsvProblemsNameTheirLine) {
  struct Case {
    std::string csv;
    std::string ts_col;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"", "ts", "CSV is empty (no header row)"},
      {" \r\n\t\n", "ts", "CSV is empty (no header row)"},
      {"\n\nts,value\r\n2024-01-01T00:00:00Z,1\r\n\r\nbad,2\n", "ts",
       "line 6: unparseable timestamp 'bad' (expected RFC3339 or integer epoch seconds)"},
      {"\"ts\",\"value\"\n", "ts", "timestamp column 'ts' not found in header"},
      {"TS,value\n", "ts", "timestamp column 'ts' not found in header"},
      {"ts,value\n", " ts", "timestamp column ' ts' not found in header"},
      {"ts,val\n", "ts", "value column 'value' not found in header"},
      {"ts,value\n1704067200\n", "ts", "line 2: expected at least 2 columns, found 1"},
      {"ts,value\n2024-01-01T00:00:00,1\n", "ts",
       "line 2: unparseable timestamp '2024-01-01T00:00:00' (expected RFC3339 or integer epoch seconds)"},
      {"ts,value\n1704067200.5,1\n", "ts",
       "line 2: unparseable timestamp '1704067200.5' (expected RFC3339 or integer epoch seconds)"},
      {"ts,value\n99999999999999999,1\n", "ts", "line 2: epoch seconds out of range: '99999999999999999'"},
      {"ts,value\n1,inf\n", "ts", "line 2: value 'inf' is not finite"},
      {"ts,value\n1,-Infinity\n", "ts", "line 2: value '-Infinity' is not finite"},
      {"ts,value\n1,NaN\n", "ts", "line 2: value 'NaN' is not finite"},
      {"ts,value\n1,1e999\n", "ts", "line 2: value '1e999' is not finite"},
      {"ts,value\n1,abc\n", "ts", "line 2: unparseable value 'abc'"},
      {"ts,value\n1,\n", "ts", "line 2: unparseable value ''"},
      {"ts,value\n1,0x10\n", "ts", "line 2: unparseable value '0x10'"},
      {"ts,value\n1,nan(1)\n", "ts", "line 2: unparseable value 'nan(1)'"},
  };
  for (const auto& c : cases) {
    // A bad detector as well: the CSV is reported.
    auto res = test(c.csv, R"({"kind":"ewma","alpha":1.5,"sigma_threshold":2,"min_count":0})", c.ts_col);
    EXPECT_EQ(res.status, 400) << c.csv;
    EXPECT_EQ(message(res), "bad request: CSV parse error: " + c.problem) << c.csv;
  }
}

TEST_F(AnomalyRoutes, DetectorChecksAndBodyShapes) {
  struct Case {
    std::string detector;
    std::string problem;  // empty: accepted
  };
  // Detector problems answer 400 with the invalid detector config prefix. For EWMA with alpha 1.5
  // and sigma 0 only alpha is named, so alpha is checked first. Member order in the JSON does not
  // matter, and positive sigmas from 1e-7 up to 1e300 are accepted.
  for (const auto& c : std::vector<Case>{
           {R"({"kind":"z_score","sigma_threshold":0,"min_count":0})",
            "sigma_threshold must be a positive finite number, got 0"},
           {R"({"sigma_threshold":-1,"min_count":0,"kind":"z_score"})",
            "sigma_threshold must be a positive finite number, got -1"},
           {R"({"kind":"ewma","alpha":1.5,"sigma_threshold":0,"min_count":0})", "alpha must be in [0, 1], got 1.5"},
           {R"({"kind":"ewma","alpha":-0.25,"sigma_threshold":2,"min_count":0})", "alpha must be in [0, 1], got -0.25"},
           {R"({"kind":"ewma","alpha":1,"sigma_threshold":0.0000001,"min_count":0})", ""},
           {R"({"kind":"ewma","alpha":0.5,"sigma_threshold":1e300,"min_count":0})", ""},
       }) {
    auto res = test("ts,value\n1,1\n", c.detector);
    if (c.problem.empty()) {
      EXPECT_EQ(res.status, 200) << c.detector << res.body;
    } else {
      EXPECT_EQ(message(res), "bad request: invalid detector config: " + c.problem);
    }
  }
  // Shapes the body reader refuses (422), and ones it takes.
  const std::string z = R"({"kind":"z_score","sigma_threshold":1.5,"min_count":3})";
  // An extra schedule member in the spec is read without complaint. A missing min_count, an
  // unknown kind, a negative min_count and a repeated kind key are all refused with 422 by the
  // body reader, before any detector check.
  EXPECT_EQ(test("ts,value\n", z, "ts", R"(,"schedule":{"kind":"cron","expr":"* * * * *"})").status, 200);
  EXPECT_EQ(test("ts,value\n", R"({"kind":"z_score","sigma_threshold":1.5})").status, 422);
  EXPECT_EQ(test("ts,value\n", R"({"kind":"iqr","sigma_threshold":1.5,"min_count":3})").status, 422);
  EXPECT_EQ(test("ts,value\n", R"({"kind":"z_score","sigma_threshold":1.5,"min_count":-1})").status, 422);
  EXPECT_EQ(test("ts,value\n", R"({"kind":"z_score","kind":"ewma","sigma_threshold":1.5,"min_count":3})").status, 422);
  auto body = [](const std::string& spec) {
    return R"({"spec":)" + spec + R"(,"csv":"ts,value\n1,1\n","ts_col":"ts","val_col":"value"})";
  };
  const std::string action = R"({"kind":"wake_session","session":"s","prompt_template":"p"})";
  // The body reader also takes the whole request as a JSON array in field order: the spec's six
  // fields as a nested array, then csv, ts_col and val_col.
  auto positional =
      post("/v1/anomaly/test", R"([["cpu","q",60,)" + z + R"(,0,)" + action + R"(],"ts,value\n1,1\n","ts","value"])");
  EXPECT_EQ(positional.status, 200) << positional.body;
  struct Shape {
    std::string spec;
    int status;
    std::string message;
  };
  // An empty message means only the status is checked. A fractional window, the large positive
  // cool_off and a webhook action without route_id are refused with 422, while large negative
  // window and cool_off values are accepted.
  for (const auto& c : std::vector<Shape>{
           {R"({"id":"cpu","kpi_query":"q","window":60,"detector":)" + z + R"(,"cool_off":0})", 422,
            "missing field `on_anomaly`"},
           {R"({"id":"cpu","kpi_query":"q","detector":)" + z + R"(,"cool_off":0,"on_anomaly":)" + action + "}", 422,
            "missing field `window`"},
           {R"({"id":"cpu","kpi_query":"q","window":1.5,"detector":)" + z + R"(,"cool_off":0,"on_anomaly":)" + action +
                "}",
            422, ""},
           {R"({"id":"cpu","kpi_query":"q","window":60,"detector":)" + z +
                R"(,"cool_off":9223372036854776,"on_anomaly":)" + action + "}",
            422, ""},
           {R"({"id":"cpu","kpi_query":"q","window":-9223372036854775,"detector":)" + z +
                R"(,"cool_off":-9223372036854775,"on_anomaly":)" + action + "}",
            200, ""},
           {R"({"id":"cpu","kpi_query":"q","window":60,"detector":)" + z +
                R"(,"cool_off":0,"on_anomaly":{"kind":"webhook"}})",
            422, "missing field `route_id`"},
       }) {
    auto res = post("/v1/anomaly/test", body(c.spec));
    EXPECT_EQ(res.status, c.status) << c.spec << " -> " << res.body;
    if (!c.message.empty()) {
      EXPECT_NE(res.body.find(c.message), std::string::npos) << res.body;
    }
  }
  // A body with no csv and an empty spec is refused with 422.
  EXPECT_EQ(post("/v1/anomaly/test", R"({"spec":{},"ts_col":"ts","val_col":"value"})").status, 422);
}

TEST_F(AnomalyRoutes, TheRunRouteAlwaysAnswersItsFixed503) {
  const std::string text =
      "service unavailable: live KPI evaluation (anomaly run) needs an external time-series data source, which the "
      "single-binary embedded-SQLite build does not wire up (DEC-033). Use POST /v1/anomaly/test to back-test a spec "
      "against CSV data.";
  // No body, an empty body, non-JSON text and a wrongly typed spec all get the same 503 and
  // message, so the route answers without parsing its body.
  for (const auto& request : {make_request("POST", "/v1/anomaly/run"), make_request("POST", "/v1/anomaly/run", {}, ""),
                              make_request("POST", "/v1/anomaly/run", {}, "not json"),
                              json_request("POST", "/v1/anomaly/run", R"({"spec":1})")}) {
    auto res = run(router.handle(request));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(message(res), text);
  }
}

}  // namespace anomaly_routes_test
