// Anomaly detection on demand: a back-test of an anomaly document against a
// CSV series (a fresh detector per request; nothing stored, nothing logged
// here), and the live run, which this build does not offer.
#include <limits>

#include "anomaly/detector.h"
#include "anomaly/series.h"
#include "api/routes.h"
#include "types/time.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

using types::Json;

// The message of the 503 sent for every POST /v1/anomaly/run; the request body is never read.
constexpr const char* kAnomalyRunUnavailable =
    "live KPI evaluation (anomaly run) needs an external time-series data source, which the single-binary "
    "embedded-SQLite build does not wire up (DEC-033). Use POST /v1/anomaly/test to back-test a spec against CSV "
    "data.";

// Reads the members of a record given as an object (by name, unknown names
// ignored) or as an array (by position). Refusals are the body's 422.
class AnomalyRecordReader {
 public:
  // `required` is the least length of a positional array, and names_.size() is the most. For
  // AnomalySpec (seven names, required 6), arrays of six or seven elements pass. Objects pass with
  // any keys here; missing members are refused later by required().
  AnomalyRecordReader(const Json& v, std::string_view record, std::vector<std::string_view> names, size_t required)
      : v_(v), names_(std::move(names)) {
    if (v.is_array()) {
      if (v.size() < required) {
        web::reject_json_shape("invalid length " + std::to_string(v.size()) + ", expected struct " +
                               std::string(record) + " with " + std::to_string(names_.size()) + " elements");
      }
      if (v.size() > names_.size()) {
        web::reject_json_shape("trailing characters: struct " + std::string(record) + " expects " +
                               std::to_string(names_.size()) + " elements");
      }
    } else if (!v.is_object()) {
      // A string, number, boolean or null body is refused before any member is read.
      web::reject_json_shape(types::invalid_type_message(v, "struct " + std::string(record)));
    }
  }
  // The member, or null when absent.
  const Json* get(size_t index) const {
    // Positions past the array's end read as absent, which is how a six-element AnomalySpec array
    // leaves schedule unset.
    if (v_.is_array()) return index < v_.size() ? &v_[index] : nullptr;
    // names_ holds string_views; every caller passes literals, so they outlive the reader.
    auto it = v_.find(std::string(names_[index]));
    return it == v_.end() ? nullptr : &*it;
  }
  const Json& required(size_t index) const {
    const Json* m = get(index);
    if (!m) web::reject_json_shape("missing field `" + std::string(names_[index]) + "`");
    return *m;
  }

 private:
  // A borrowed reference: the reader must not outlive the Json it reads. Both uses keep it inside
  // the function that owns that Json.
  const Json& v_;
  std::vector<std::string_view> names_;
};

std::string anomaly_text(const Json& v) {
  if (!v.is_string()) web::reject_json_shape(types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

double anomaly_number(const Json& v) {
  // Any JSON number is accepted, integer or fractional, and read as a double.
  if (!v.is_number()) web::reject_json_shape(types::invalid_type_message(v, "f64"));
  return v.get<double>();
}

uint64_t anomaly_u64(const Json& v) {
  // 1.5 fails the first check with a type message. -1 is an integer but not unsigned, so it gets
  // the "invalid value ... expected u64" message.
  if (!v.is_number_integer()) web::reject_json_shape(types::invalid_type_message(v, "u64"));
  if (!v.is_number_unsigned())
    web::reject_json_shape("invalid value: integer `" + types::to_json_text(v) + "`, expected u64");
  return v.get<uint64_t>();
}

// Whole seconds in the signed 64-bit range, held as a duration of at most
// kAnomalyDurationMaxSecs either way.
std::chrono::seconds anomaly_seconds(const Json& v) {
  if (!v.is_number_integer()) web::reject_json_shape(types::invalid_type_message(v, "i64"));
  // An unsigned value above INT64_MAX cannot be read as int64_t, so it is refused before
  // get<int64_t>. For example, 9223372036854775808 is refused here.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    web::reject_json_shape("invalid value: integer `" + types::to_json_text(v) + "`, expected i64");
  }
  int64_t secs = v.get<int64_t>();
  // The bound applies on both sides, so negative durations within it are accepted. For example,
  // -30 passes and gives std::chrono::seconds(-30).
  if (secs > types::kAnomalyDurationMaxSecs || secs < -types::kAnomalyDurationMaxSecs) {
    web::reject_json_shape("invalid value: integer `" + std::to_string(secs) + "`, expected a duration of at most " +
                           std::to_string(types::kAnomalyDurationMaxSecs) + " seconds either way");
  }
  return std::chrono::seconds(secs);
}

// The "kind" tag of an internally tagged object.
std::string anomaly_tag(const Json& v, std::string_view what) {
  if (!v.is_object())
    web::reject_json_shape(types::invalid_type_message(v, "internally tagged enum " + std::string(what)));
  auto it = v.find("kind");
  // kind must be present and a string; a missing kind and a non-string kind are both 422 refusals.
  if (it == v.end()) web::reject_json_shape("missing field `kind`");
  return anomaly_text(*it);
}

// The variant readers below end on this call with no return after it, so it must never return.
[[noreturn]] void anomaly_unknown_variant(const std::string& tag, std::string_view expected) {
  web::reject_json_shape("unknown variant `" + tag + "`, expected " + std::string(expected));
}

const Json& anomaly_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) web::reject_json_shape(std::string("missing field `") + name + "`");
  return *it;
}

types::DetectorKind read_anomaly_detector(const Json& v) {
  std::string tag = anomaly_tag(v, "DetectorKind");
  if (tag == "z_score") {
    // Braced initializers evaluate left to right. A z_score object missing both members therefore
    // reports sigma_threshold first.
    return {types::DetectorKind::ZScore{anomaly_number(anomaly_member(v, "sigma_threshold")),
                                        anomaly_u64(anomaly_member(v, "min_count"))}};
  }
  if (tag == "ewma") {
    // Errors come out in the order alpha, sigma_threshold, min_count.
    double alpha = anomaly_number(anomaly_member(v, "alpha"));
    double sigma = anomaly_number(anomaly_member(v, "sigma_threshold"));
    return {types::DetectorKind::Ewma{alpha, sigma, anomaly_u64(anomaly_member(v, "min_count"))}};
  }
  anomaly_unknown_variant(tag, "`z_score` or `ewma`");
}

types::anomaly::ActionRef read_anomaly_action(const Json& v) {
  std::string tag = anomaly_tag(v, "ActionRef");
  if (tag == "notify") return {types::anomaly::ActionRef::Notify{anomaly_text(anomaly_member(v, "channel"))}};
  if (tag == "webhook") return {types::anomaly::ActionRef::Webhook{anomaly_text(anomaly_member(v, "route_id"))}};
  if (tag == "wake_session") {
    // session is read before prompt_template, so a body missing both reports session.
    std::string session = anomaly_text(anomaly_member(v, "session"));
    return {
        types::anomaly::ActionRef::WakeSession{std::move(session), anomaly_text(anomaly_member(v, "prompt_template"))}};
  }
  anomaly_unknown_variant(tag, "one of `wake_session`, `notify`, `webhook`");
}

types::AnomalySchedule read_anomaly_schedule(const Json& v) {
  std::string tag = anomaly_tag(v, "AnomalySchedule");
  if (tag == "cron") return {types::AnomalySchedule::Cron{anomaly_text(anomaly_member(v, "expr"))}};
  // interval_secs is unsigned: a negative secs is refused by anomaly_u64.
  if (tag == "interval_secs") return {types::AnomalySchedule::IntervalSecs{anomaly_u64(anomaly_member(v, "secs"))}};
  anomaly_unknown_variant(tag, "`cron` or `interval_secs`");
}

types::AnomalySpec read_anomaly_spec(const Json& v) {
  // Seven members, of which the first six are required. Only schedule may be absent, and then
  // spec.schedule keeps its default.
  AnomalyRecordReader r(v, "AnomalySpec",
                        {"id", "kpi_query", "window", "detector", "cool_off", "on_anomaly", "schedule"}, 6);
  types::AnomalySpec spec;
  spec.id = anomaly_text(r.required(0));
  spec.kpi_query = anomaly_text(r.required(1));
  spec.window = anomaly_seconds(r.required(2));
  spec.detector = read_anomaly_detector(r.required(3));
  spec.cool_off = anomaly_seconds(r.required(4));
  spec.on_anomaly = read_anomaly_action(r.required(5));
  if (const Json* s = r.get(6)) spec.schedule = read_anomaly_schedule(*s);
  return spec;
}

struct AnomalyTestBody {
  types::AnomalySpec spec;
  std::string csv;
  std::string ts_col;
  std::string val_col;
};

AnomalyTestBody read_anomaly_test_body(const web::Request& request) {
  Json body = web::read_json_body(request);
  // All four members are required, so an array body must have exactly four elements.
  AnomalyRecordReader r(body, "TestBody", {"spec", "csv", "ts_col", "val_col"}, 4);
  AnomalyTestBody out;
  out.spec = read_anomaly_spec(r.required(0));
  out.csv = anomaly_text(r.required(1));
  out.ts_col = anomaly_text(r.required(2));
  out.val_col = anomaly_text(r.required(3));
  return out;
}

Json anomaly_json(const anomaly::Anomaly& a) {
  Json out = Json::object();
  // The baseline fields are renamed on output: baseline_mean becomes "mean" and baseline_std
  // becomes "std".
  out["ts"] = types::format_rfc3339(a.ts, types::FractionDigits::Auto, types::UtcSuffix::PlusZero);
  out["value"] = a.value;
  out["mean"] = a.baseline_mean;
  out["std"] = a.baseline_std;
  out["score"] = a.score;
  out["description"] = a.description;
  return out;
}

async::Task<web::Response> handle_anomaly_test(web::Request request) {
  // The body's shape is checked first and answers 422. CSV and detector-config problems below
  // answer 400.
  AnomalyTestBody body = read_anomaly_test_body(request);
  std::vector<anomaly::DataPoint> points;
  try {
    points = anomaly::parse_csv_series(body.csv, body.ts_col, body.val_col);
  } catch (const anomaly::SeriesError& e) {
    // The series parser's message is appended to a 400 rather than left to escape as a 500.
    throw web::ApiError::bad_request(std::string("CSV parse error: ") + e.what());
  }
  // The config is checked before build_detector, so build_detector only ever sees a config that
  // detector_config_problem accepted.
  if (auto problem = anomaly::detector_config_problem(body.spec.detector)) {
    throw web::ApiError::bad_request("invalid detector config: " + *problem);
  }
  // A new detector is made for every request, so nothing one back-test observes carries into the
  // next.
  auto detector = anomaly::build_detector(body.spec.detector, body.spec.cool_off);
  Json found = Json::array();
  for (const auto& p : points) {
    // Points are fed in CSV order, and each observe may yield one anomaly. For example, 50 points
    // with 3 hits give "3 anomalies in 50 points (detector: ...)".
    if (auto a = detector->observe(p.ts, p.value)) found.push_back(anomaly_json(*a));
  }
  Json out = Json::object();
  // The count is taken before `found` is moved into the response object.
  const size_t n = found.size();
  out["anomalies"] = std::move(found);
  out["summary"] = std::to_string(n) + " anomalies in " + std::to_string(points.size()) +
                   " points (detector: " + std::string(anomaly::detector_name(body.spec.detector)) + ")";
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_anomaly_run(web::Request) {
  // The throw produces the 503 through the router's error handling. The co_return keeps this
  // function a coroutine and is never reached.
  throw web::ApiError::service_unavailable(kAnomalyRunUnavailable);
  co_return web::Response::empty(503);
}

}  // namespace

void register_anomaly_routes(web::Router& router, const AppState&) {
  // AppState is ignored: neither handler needs it.
  router.route("/v1/anomaly/run", web::MethodRouter().post(handle_anomaly_run));
  router.route("/v1/anomaly/test", web::MethodRouter().post(handle_anomaly_test));
}

}  // namespace kestrune::api
