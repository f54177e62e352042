/*
 * Turns memories into JSON Lines text and reads such text back as new memories. Export builds each
 * line by hand in a fixed key order. Import splits the text into lines and passes each non-blank
 * one through parse_import_line, which wraps ImportRecordReader and turns its JsonError into a
 * reason. It then checks expiry, adds the source tag and awaits one store insert before reading
 * the next line. Parse problems, expired records and MemoryError rejections all become SkippedLine
 * entries in the report. Twenty store rejections in a row stop the loop with `aborted` set.
 */
#include "memory/jsonl.h"

#include <fmt/format.h>

#include "memory/memory_json.h"
#include "types/date_time_reader.h"
#include "types/json.h"
#include "types/lines.h"
#include "types/utf8.h"

namespace kestrune::memory {

namespace {

// Type name handed to the cursor and to the length messages for the top-level value.
constexpr std::string_view kRecordName = "struct ImportRecord";
// add_import_source_tag checks for any tag with this prefix, so a record that already names its
// source gets no second source tag.
constexpr std::string_view kSourceTagPrefix = "source:";
constexpr std::string_view kImportedSourceTag = "source:imported";

// Reads one import line's value from a JSON cursor; every refusal is a
// JsonError at the cursor's position.
class ImportRecordReader {
 public:
  explicit ImportRecordReader(std::string_view line) : cur_(line) {}

  // Only an object or an array can be a record. Any other value is read whole first, so the
  // message can name the type that was found.
  ImportRecord read() {
    ImportRecord record;
    char c = cur_.peek();
    if (c == '{') {
      read_object(record);
    } else if (c == '[') {
      read_array(record);
    } else {
      types::Json value = cur_.read_value();
      cur_.fail_data(types::invalid_type_message(value, kRecordName));
    }
    cur_.finish();
    return record;
  }

 private:
  // kind and content are required; tags and ttl_at keep their defaults (empty, no expiry) when
  // absent. The flags are what tell a missing kind apart, because ImportRecord already defaults it
  // to Facts. A repeated known key fails at its second occurrence, while unknown keys are skipped,
  // repeated or not.
  void read_object(ImportRecord& record) {
    bool have_kind = false, have_content = false, have_tags = false, have_ttl = false;
    auto once = [&](bool& seen, std::string_view key) {
      if (seen) cur_.fail_data(fmt::format("duplicate field `{}`", key));
      seen = true;
    };
    cur_.read_members(kRecordName, [&](const std::string& key) {
      if (key == "kind") {
        once(have_kind, key);
        record.kind = read_kind();
      } else if (key == "content") {
        once(have_content, key);
        record.content = read_content();
      } else if (key == "tags") {
        once(have_tags, key);
        record.tags = read_tags();
      } else if (key == "ttl_at") {
        once(have_ttl, key);
        record.ttl_at = read_ttl();
      } else {
        cur_.skip_value();
      }
    });
    // A line missing both fields is reported as missing `kind`, since that check runs first.
    if (!have_kind) cur_.fail_data("missing field `kind`");
    if (!have_content) cur_.fail_data("missing field `content`");
  }

  // Positional form. `n` counts every element, including extras skipped by the default branch, so
  // ["facts","x"] gives n = 2 with no tags and no expiry, and ["facts","x",[],null,1] is read to
  // its end and then refused with "invalid length 5".
  void read_array(ImportRecord& record) {
    size_t n = 0;
    cur_.read_elements(kRecordName, [&] {
      switch (n) {
        case 0: record.kind = read_kind(); break;
        case 1: record.content = read_content(); break;
        case 2: record.tags = read_tags(); break;
        case 3: record.ttl_at = read_ttl(); break;
        default: cur_.skip_value();
      }
      ++n;
    });
    if (n < 2) cur_.fail_data(fmt::format("invalid length {}, expected struct ImportRecord with 4 elements", n));
    if (n > 4) cur_.fail_data(fmt::format("invalid length {}, expected fewer elements in array", n));
  }

  // Relies on fail_data throwing, as every refusal here does; nothing follows it.
  MemoryKind variant(std::string_view name) {
    if (auto kind = memory_kind_from_text(name)) return *kind;
    cur_.fail_data(
        fmt::format("unknown variant `{}`, expected one of `facts`, `episodes`, `preferences`", name));
  }

  // "facts", or the map form {"facts": null}.
  MemoryKind read_kind() {
    // Accepts "facts" or a one-key map whose value is null: {"facts":null} gives Facts,
    // {"facts":1} fails on the value, {} fails with length 0.
    char c = cur_.peek();
    if (c == '"') return variant(cur_.read_string());
    if (c == '{') {
      std::optional<MemoryKind> kind;
      size_t keys = 0;
      cur_.read_members("enum MemoryKind", [&](const std::string& key) {
        // The count is checked before the second key is looked up, so a two-key map reports its
        // length rather than an unknown variant.
        if (++keys > 1) cur_.fail_data("invalid length 2, expected map with a single key");
        kind = variant(key);
        types::Json value = cur_.read_value();
        if (!value.is_null()) cur_.fail_data(types::invalid_type_message(value, "unit variant"));
      });
      if (!kind) cur_.fail_data("invalid length 0, expected map with a single key");
      return *kind;
    }
    types::Json value = cur_.read_value();
    cur_.fail_data(types::invalid_type_message(value, "variant identifier"));
  }

  // Only the JSON type is checked here; blank and oversized content are refused later by
  // parse_import_line.
  std::string read_content() {
    if (cur_.peek() == '"') return cur_.read_string();
    types::Json value = cur_.read_value();
    cur_.fail_data(types::invalid_type_message(value, "a string"));
  }

  std::vector<std::string> read_tags() {
    std::vector<std::string> tags;
    cur_.read_elements("a sequence", [&] {
      if (cur_.peek() == '"') {
        tags.push_back(cur_.read_string());
        return;
      }
      types::Json value = cur_.read_value();
      cur_.fail_data(types::invalid_type_message(value, "a string"));
    });
    return tags;
  }

  // null means no expiry. A DateTimeError is re-raised through fail_data, so a bad instant is
  // reported as "invalid JSON: ..." like any other refusal.
  std::optional<types::Timestamp> read_ttl() {
    types::Json value = cur_.read_value();
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) {
      cur_.fail_data(types::invalid_type_message(value, "an RFC 3339 formatted date and time string"));
    }
    try {
      return types::read_offset_date_time(value.get_ref<const std::string&>());
    } catch (const types::DateTimeError& e) {
      cur_.fail_data(e.display());
    }
  }

  types::JsonCursor cur_;
};

// 2024-01-31 08:00:00 UTC (a fraction of 3, 6 or 9 digits when not zero).
std::string expiry_text(const types::Timestamp& t) {
  // Index 10 is the 'T' after a YYYY-MM-DD date, and the last character is the "Z". For example,
  // 2024-01-31T08:00:00Z becomes 2024-01-31 08:00:00 UTC.
  std::string text = types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
  text[10] = ' ';
  text.pop_back();
  return text + " UTC";
}

}  // namespace

// Each line also carries created_at, but the import reader skips that key as unknown, so a round
// trip gives new creation times.
std::string export_memories_jsonl(const std::vector<MemoryRecord>& memories) {
  std::string out;
  for (const auto& m : memories) {
    std::string line = "{\"kind\":";
    types::write_json_string(line, memory_kind_text(m.kind));
    line += ",\"content\":";
    types::write_json_string(line, m.content);
    line += ",\"tags\":";
    line += tags_json_text(m.tags);
    line += ",\"ttl_at\":";
    if (m.ttl_at) {
      types::write_json_string(line, memory_json_timestamp(*m.ttl_at));
    } else {
      line += "null";
    }
    line += ",\"created_at\":";
    types::write_json_string(line, memory_json_timestamp(m.created_at));
    line += "}\n";
    out += line;
  }
  return out;
}

// A line of Unicode white space alone gives an ImportLine with neither member set, which the
// driver skips silently. Blank content is checked before the cap. The cap counts bytes, so 16384
// bytes pass and 16385 are refused.
ImportLine parse_import_line(std::string_view line) {
  ImportLine out;
  if (types::trim_unicode_white_space(line).empty()) return out;
  ImportRecord record;
  try {
    record = ImportRecordReader(line).read();
  } catch (const types::JsonError& e) {
    out.reason = "invalid JSON: " + e.display();
    return out;
  }
  if (types::trim_unicode_white_space(record.content).empty()) {
    out.reason = "content must not be blank";
  } else if (record.content.size() > kMaxContentBytes) {
    out.reason = content_cap_message(record.content.size());
  } else {
    out.record = std::move(record);
  }
  return out;
}

// Returns a copy: ["a"] becomes ["a","source:imported"], while ["source:cli"] comes back
// unchanged.
std::vector<std::string> add_import_source_tag(const std::vector<std::string>& tags) {
  std::vector<std::string> out = tags;
  for (const auto& tag : tags) {
    if (tag.starts_with(kSourceTagPrefix)) return out;
  }
  out.emplace_back(kImportedSourceTag);
  return out;
}

// Skipped entries appear in the order the driver appended them, which is line order.
std::string import_report_json_text(const MemoryImportReport& report) {
  std::string out = "{\"imported\":" + std::to_string(report.imported) + ",\"skipped\":[";
  for (size_t i = 0; i < report.skipped.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"line\":" + std::to_string(report.skipped[i].line) + ",\"reason\":";
    types::write_json_string(out, report.skipped[i].reason);
    out += '}';
  }
  out += ']';
  if (report.aborted) {
    out += ",\"aborted\":";
    types::write_json_string(out, *report.aborted);
  }
  out += '}';
  return out;
}

// Reads the clock once, so every line is judged against the same instant.
async::Task<MemoryImportReport> import_memories_jsonl(std::shared_ptr<const MemoryStore> store, std::string text) {
  co_return co_await import_memories_jsonl(std::move(store), std::move(text), types::Timestamp::now());
}

async::Task<MemoryImportReport> import_memories_jsonl(std::shared_ptr<const MemoryStore> store, std::string text,
                                                      types::Timestamp now) {
  // The cap is checked before any insert and counts blank lines too, so an oversized text changes
  // nothing in the store.
  const std::vector<std::string_view> lines = types::split_lf_lines(text);
  if (lines.size() > kMaxImportLines) {
    throw MemoryError::invalid_input(
        fmt::format("import has {} lines; the maximum per call is {} — split the document into smaller batches",
                    lines.size(), kMaxImportLines));
  }
  MemoryImportReport report;
  size_t consecutive_failures = 0;
  // A 1-based line number, counted over every line including blank ones, so reported numbers match
  // the text as given.
  uint64_t number = 0;
  for (std::string_view line : lines) {
    ++number;
    ImportLine parsed = parse_import_line(line);
    if (parsed.blank()) continue;
    if (parsed.reason) {
      report.skipped.push_back({number, std::move(*parsed.reason)});
      continue;
    }
    ImportRecord& record = *parsed.record;
    // A ttl_at equal to `now` already counts as expired.
    if (record.ttl_at && *record.ttl_at <= now) {
      report.skipped.push_back({number, fmt::format("expired ttl_at: {} is in the past", expiry_text(*record.ttl_at))});
      continue;
    }
    NewMemory memory{record.kind, std::move(record.content), add_import_source_tag(record.tags), record.ttl_at};
    std::optional<std::string> failure;
    // Only MemoryError is turned into a skipped line; any other exception ends the import without
    // a report.
    try {
      co_await store->insert_memory(std::move(memory));
    } catch (const MemoryError& e) {
      failure = e.display();
    }
    if (!failure) {
      ++report.imported;
      consecutive_failures = 0;
      continue;
    }
    report.skipped.push_back({number, "store rejected the memory: " + *failure});
    if (++consecutive_failures == kImportAbortAfterFailures) {
      report.aborted = fmt::format(
          "aborted at line {}: {} consecutive store failures (embedder or store likely unavailable); remaining "
          "lines were not attempted",
          number, kImportAbortAfterFailures);
      break;
    }
  }
  co_return report;
}

}  // namespace kestrune::memory
