// Small decisions and texts that command bodies delegate: the doctor's
// Ollama model check, pack validation's file and feature checks, the
// property-list escaping of `service`, the memory kind option and import
// summary, and the error texts of the HTTP client and schedule commands.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/json.h"
#include "types/kinds.h"

namespace kestrune::term {

enum class CheckStatus { Ok, Warning, Failure };

// One result of `doctor`.
struct DoctorCheck {
  std::string_view name;
  CheckStatus status = CheckStatus::Ok;
  std::string detail;
  bool operator==(const DoctorCheck&) const = default;
};

// Whether Ollama's local tag list holds `model` ("llama3" matches the tag
// "llama3:latest"); an empty model is ok without a check.
DoctorCheck check_ollama_model(std::span<const std::string> tag_names, std::string_view model);

// True when `relative` under `pack_dir` cannot be stat'ed (links followed),
// for any reason.
bool pack_file_missing(const std::filesystem::path& pack_dir, std::string_view relative);

// The features this build provides, exact and case-sensitive.
std::span<const std::string_view> known_pack_features();

// Advances `it` past the next entry that is not a known feature and returns
// a copy of it; nothing once `end` is reached.
std::optional<std::string> next_unknown_pack_feature(std::vector<std::string>::const_iterator& it,
                                                     std::vector<std::string>::const_iterator end);

// '"' '&' '\'' '<' '>' as XML entities; everything else copied.
std::string xml_escape(std::string_view text);

// "unknown kind '{}': expected one of 'facts', 'episodes', 'preferences'".
types::Error unknown_memory_kind_error(std::string_view typed);
// Nothing for an absent option (every kind); the exact kind; else throws
// unknown_memory_kind_error with the text as typed.
std::optional<types::MemoryKind> parse_memory_kind_option(const std::optional<std::string>& value);

// The outcome of `memory import`.
struct MemoryImportReport {
  struct Skipped {
    uint64_t line = 0;  // 1-based
    std::string reason;
  };
  uint64_t imported = 0;
  std::vector<Skipped> skipped;  // in file order
  std::optional<std::string> aborted;
};

std::string render_import_summary(const MemoryImportReport& report);

// 200..299 pass; anything else throws "remote returned status {}" with the
// code and its reason phrase.
void check_http_status(uint16_t status);

// The "message" of an error body when it is a string; when there is no
// "message", the "error" when it is a string; else nothing. `value` is the
// parsed body, or nullptr when it was not JSON.
std::optional<std::string> extract_error_message(const types::Json* value);
// The same over a body text (parsed here; not JSON gives nothing).
std::optional<std::string> extract_error_message(std::string_view body);

// "scheduler store: {}" with the job store error's display text.
types::Error scheduler_store_error(const std::exception& store_error);

}  // namespace kestrune::term
