/*
 * Reads an anomaly detector YAML document into an AnomalySpec. The top-level record hands each
 * field index to a reader. Text fields are read directly, and the two durations go through a
 * bounded integer read. The detector, the action and the schedule go through read_tagged, which
 * picks a variant index from a tag table. yaml_buffered::variant then decodes that node's fields
 * with a table for each variant. Each tag table and the if or switch on node.variant must stay in
 * the same order.
 */
#include "types/spec_anomaly.h"

#include <fmt/format.h>

namespace kestrune::types {

namespace {

// The position in each table is node.variant: here 0 is z_score and 1 is ewma, and likewise for
// the schedule and action tables.
constexpr std::string_view kDetectorTags[] = {"z_score", "ewma"};
constexpr std::string_view kScheduleTags[] = {"cron", "interval_secs"};
constexpr std::string_view kActionTags[] = {"wake_session", "notify", "webhook"};

DetectorKind read_detector(YamlCursor& c) {
  YamlTaggedNode node = c.read_tagged("DetectorKind", kDetectorTags);
  if (node.variant == 0) {
    static constexpr YamlField kFields[] = {{"sigma_threshold", true}, {"min_count", true}};
    // The {} value-initialises the numbers, because ZScore has no member initialisers.
    DetectorKind::ZScore z{};
    yaml_buffered::variant(
        node, "struct variant DetectorKind::ZScore", kFields,
        [&](size_t field, const YamlValue& v) {
          if (field == 0) {
            z.sigma_threshold = yaml_buffered::f64(v);
          } else {
            z.min_count = yaml_buffered::u64(v);
          }
        },
        [](std::string_view key) -> std::optional<size_t> {
          size_t index = identify_zscore_field(key);
          if (index == kZScoreFieldIgnore) return std::nullopt;
          return index;
        });
    return {z};
  }
  // Variant 1, ewma, is handled here.
  static constexpr YamlField kFields[] = {{"alpha", true}, {"sigma_threshold", true}, {"min_count", true}};
  DetectorKind::Ewma e{};
  yaml_buffered::variant(node, "struct variant DetectorKind::Ewma", kFields, [&](size_t field, const YamlValue& v) {
    switch (field) {
      case 0: e.alpha = yaml_buffered::f64(v); break;
      case 1: e.sigma_threshold = yaml_buffered::f64(v); break;
      case 2: e.min_count = yaml_buffered::u64(v); break;
    }
  });
  return {e};
}

AnomalySchedule read_schedule(YamlCursor& c) {
  YamlTaggedNode node = c.read_tagged("AnomalySchedule", kScheduleTags);
  if (node.variant == 0) {
    static constexpr YamlField kFields[] = {{"expr", true}};
    AnomalySchedule::Cron cron;
    yaml_buffered::variant(node, "struct variant AnomalySchedule::Cron", kFields,
                           [&](size_t, const YamlValue& v) { cron.expr = yaml_buffered::text(v); });
    return {cron};
  }
  static constexpr YamlField kFields[] = {{"secs", true}};
  AnomalySchedule::IntervalSecs interval;
  yaml_buffered::variant(node, "struct variant AnomalySchedule::IntervalSecs", kFields,
                         [&](size_t, const YamlValue& v) { interval.secs = yaml_buffered::u64(v); });
  return {interval};
}

anomaly::ActionRef read_action(YamlCursor& c) {
  YamlTaggedNode node = c.read_tagged("ActionRef", kActionTags);
  switch (node.variant) {
    case 0: {
      static constexpr YamlField kFields[] = {{"session", true}, {"prompt_template", true}};
      anomaly::ActionRef::WakeSession w;
      yaml_buffered::variant(node, "struct variant ActionRef::WakeSession", kFields,
                             [&](size_t field, const YamlValue& v) {
                               (field == 0 ? w.session : w.prompt_template) = yaml_buffered::text(v);
                             });
      return {w};
    }
    case 1: {
      static constexpr YamlField kFields[] = {{"channel", true}};
      anomaly::ActionRef::Notify n;
      yaml_buffered::variant(node, "struct variant ActionRef::Notify", kFields,
                             [&](size_t, const YamlValue& v) { n.channel = yaml_buffered::text(v); });
      return {n};
    }
    // Variant 2, webhook.
    default: {
      static constexpr YamlField kFields[] = {{"route_id", true}};
      anomaly::ActionRef::Webhook w;
      yaml_buffered::variant(node, "struct variant ActionRef::Webhook", kFields,
                             [&](size_t, const YamlValue& v) { w.route_id = yaml_buffered::text(v); });
      return {w};
    }
  }
}

std::chrono::seconds read_duration(YamlCursor& c) {
  // Built once on the first call; it reads "whole seconds from -9223372036854775 to
  // 9223372036854775".
  static const std::string expected =
      fmt::format("whole seconds from -{0} to {0}", kAnomalyDurationMaxSecs);
  // At the bound, 9223372036854775 seconds is 9223372036854775000 milliseconds, just under 2^63 -
  // 1 = 9223372036854775807.
  return std::chrono::seconds(c.read_i64_within(-kAnomalyDurationMaxSecs, kAnomalyDurationMaxSecs, expected));
}

}  // namespace

// These positions must match the z_score kFields table in read_detector: sigma_threshold first,
// min_count second.
size_t identify_zscore_field(std::string_view key) {
  if (key == "sigma_threshold") return 0;
  if (key == "min_count") return 1;
  return kZScoreFieldIgnore;
}

// This is also the member default of AnomalySpec::schedule, so a document that has no schedule key
// is sampled every hour.
AnomalySchedule default_anomaly_schedule() { return {AnomalySchedule::IntervalSecs{3600}}; }

AnomalySpec parse_anomaly_spec_yaml(std::string_view text) {
  return read_yaml_document(text, [](YamlCursor& c) {
    static constexpr YamlField kFields[] = {
        {"id", true},       {"kpi_query", true},  {"window", true},    {"detector", true},
        {"cool_off", true}, {"on_anomaly", true}, {"schedule", false},
    };
    AnomalySpec spec;
    // Only case 6 assigns spec.schedule. Without a schedule key it keeps the hourly default, and
    // the two durations keep zero until read.
    c.read_record("struct AnomalySpec", kFields, [&](size_t field, YamlCursor& v) {
      switch (field) {
        case 0: spec.id = v.read_text(); break;
        case 1: spec.kpi_query = v.read_text(); break;
        case 2: spec.window = read_duration(v); break;
        case 3: spec.detector = read_detector(v); break;
        case 4: spec.cool_off = read_duration(v); break;
        case 5: spec.on_anomaly = read_action(v); break;
        case 6: spec.schedule = read_schedule(v); break;
      }
    });
    return spec;
  });
}

}  // namespace kestrune::types
