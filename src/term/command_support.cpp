/*
 * Helpers that commands call for their checks and messages. Each is a free function over its
 * arguments, and the only thing they share is the fixed list of known pack features. Each one
 * either returns a value or throws a types::Error with a ready-made text.
 */
#include "term/command_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "http/status.h"

namespace kestrune::term {

namespace {

constexpr std::array<std::string_view, 7> kKnownFeatures{"llm",     "rag",       "watch",           "memory",
                                                         "anomaly", "scheduler", "outcome-telemetry"};

}  // namespace

DoctorCheck check_ollama_model(std::span<const std::string> tag_names, std::string_view model) {
  if (model.empty()) return {"ollama", CheckStatus::Ok, "reachable (no default model configured to verify)"};
  // A tag matches when it equals the model, or when its part before the first ':' does, so
  // "llama3:latest" matches "llama3". A tag without ':' is compared whole, and a model "llama3:8b"
  // needs an exact tag.
  bool pulled = std::any_of(tag_names.begin(), tag_names.end(), [&](const std::string& tag) {
    std::string_view name = tag;
    return name == model || name.substr(0, name.find(':')) == model;
  });
  if (pulled) return {"ollama", CheckStatus::Ok, fmt::format("reachable; model {} is pulled", model)};
  return {"ollama", CheckStatus::Warning,
          fmt::format("reachable, but model {} is not pulled \u2014 run: ollama pull {}", model, model)};
}

bool pack_file_missing(const std::filesystem::path& pack_dir, std::string_view relative) {
  std::filesystem::path path = pack_dir / std::filesystem::path(std::string(relative));
  struct stat st {};
  // Any stat failure counts as missing, a permission error included.
  return ::stat(path.c_str(), &st) != 0;
}

std::span<const std::string_view> known_pack_features() { return kKnownFeatures; }

std::optional<std::string> next_unknown_pack_feature(std::vector<std::string>::const_iterator& it,
                                                     std::vector<std::string>::const_iterator end) {
  while (it != end) {
    // The iterator moves past the entry before the test, so the next call resumes just after a
    // returned unknown feature.
    const std::string& feature = *it++;
    if (std::find(kKnownFeatures.begin(), kKnownFeatures.end(), feature) == kKnownFeatures.end()) return feature;
  }
  return std::nullopt;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  // Reserved at the input size; each entity grows the result beyond it.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

types::Error unknown_memory_kind_error(std::string_view typed) {
  return types::Error(
      fmt::format("unknown kind '{}': expected one of 'facts', 'episodes', 'preferences'", typed));
}

std::optional<types::MemoryKind> parse_memory_kind_option(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (auto kind = types::parse_memory_kind(*value)) return kind;
  throw unknown_memory_kind_error(*value);
}

std::string render_import_summary(const MemoryImportReport& report) {
  std::string out =
      fmt::format("imported {} memorie(s), skipped {} line(s)\n", report.imported, report.skipped.size());
  for (const auto& s : report.skipped) out += fmt::format("  line {}: {}\n", s.line, s.reason);
  // The abort reason comes last, after every skipped line.
  if (report.aborted) out += fmt::format("ABORTED: {}\n", *report.aborted);
  return out;
}

void check_http_status(uint16_t status) {
  // Only 2xx passes; redirects such as 302 throw as well.
  if (status >= 200 && status <= 299) return;
  throw types::Error(fmt::format("remote returned status {}", http::status_text(status)));
}

std::optional<std::string> extract_error_message(const types::Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto field = value->find("message");
  // The fallback to "error" applies only when "message" is absent, so {"message": 1, "error": "x"}
  // gives nothing.
  if (field == value->end()) field = value->find("error");
  if (field == value->end() || !field->is_string()) return std::nullopt;
  return field->get<std::string>();
}

std::optional<std::string> extract_error_message(std::string_view body) {
  try {
    // Parsed JSON that is not an object, such as an array, also gives nothing through the pointer
    // overload.
    types::Json value = types::parse_json(body);
    return extract_error_message(&value);
  } catch (const types::JsonError&) {
    return std::nullopt;
  }
}

types::Error scheduler_store_error(const std::exception& store_error) {
  return types::Error(fmt::format("scheduler store: {}", store_error.what()));
}

}  // namespace kestrune::term
