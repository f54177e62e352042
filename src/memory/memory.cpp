/*
 * Implements the memory kinds' text forms, memory id text and MemoryError. Each error factory
 * builds the displayed message from a fixed prefix and keeps the bare text as the detail, which
 * diagnostic() pairs with the variant's name. parse_memory_id strips an urn or brace wrapper,
 * refuses any character other than a hex digit or hyphen, checks the lengths (32 bare digits or
 * five hyphenated groups), and only then decodes the 32 digits into 16 bytes.
 */
#include "memory/memory.h"

#include <fmt/format.h>

#include "types/ids.h"

namespace kestrune::memory {

namespace {

// -1 marks a non-hex character; parse_memory_id has already refused those by the time it decodes.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An out-of-range enum value gives "Unknown".
std::string_view kind_variant_name(MemoryError::Kind kind) {
  switch (kind) {
    case MemoryError::Kind::NotFound: return "NotFound";
    case MemoryError::Kind::UnknownKind: return "UnknownKind";
    case MemoryError::Kind::InvalidInput: return "InvalidInput";
    case MemoryError::Kind::Embedding: return "Embedding";
    case MemoryError::Kind::Database: return "Database";
    case MemoryError::Kind::Serialization: return "Serialization";
  }
  return "Unknown";
}

}  // namespace

// An out-of-range enum value falls back to "facts".
std::string_view memory_kind_text(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Facts: return "facts";
    case MemoryKind::Episodes: return "episodes";
    case MemoryKind::Preferences: return "preferences";
  }
  return "facts";
}

// Exact and case-sensitive: "Facts" gives no kind.
std::optional<MemoryKind> memory_kind_from_text(std::string_view text) {
  if (text == "facts") return MemoryKind::Facts;
  if (text == "episodes") return MemoryKind::Episodes;
  if (text == "preferences") return MemoryKind::Preferences;
  return std::nullopt;
}

MemoryKind parse_memory_kind(std::string_view text) {
  if (auto kind = memory_kind_from_text(text)) return *kind;
  throw MemoryError::unknown_kind(std::string(text));
}

std::string memory_id_text(const MemoryId& id) { return types::uuid_to_string(id); }

MemoryId new_memory_id() { return types::random_uuid_bytes(); }

bool parse_memory_id(std::string_view text, MemoryId& out, std::string& reason) {
  std::string_view body = text;
  // Positions in reasons are 1-based over the whole text. For example, a 'z' right after
  // "urn:uuid:" is at body index 0 and is reported at 10.
  size_t base = 0;  // offset of `body` in `text`, for positions in reasons
  constexpr std::string_view kUrn = "urn:uuid:";
  // The urn prefix must be lower-case. Braces are stripped only when both ends are present, so
  // "{abc" reports '{' at 1.
  if (body.substr(0, kUrn.size()) == kUrn) {
    body.remove_prefix(kUrn.size());
    base = kUrn.size();
  } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
    base = 1;
  }
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '-' && hex_digit(body[i]) < 0) {
      // The offending character whole, also when it is not ASCII.
      size_t len = 1;
      // Takes the length from a UTF-8 lead byte; continuation bytes and ASCII stay 1. substr
      // clamps when fewer bytes remain.
      auto lead = static_cast<unsigned char>(body[i]);
      if (lead >= 0xF0) {
        len = 4;
      } else if (lead >= 0xE0) {
        len = 3;
      } else if (lead >= 0xC0) {
        len = 2;
      }
      reason = fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}",
                           std::string(body.substr(i, len)), base + i + 1);
      return false;
    }
  }
  std::string digits;
  if (body.find('-') == std::string_view::npos) {
    if (body.size() != 32) {
      reason = fmt::format("invalid length: expected 32 digits or the hyphenated form, found {}", body.size());
      return false;
    }
    digits = body;
  } else {
    constexpr size_t kGroupLengths[] = {8, 4, 4, 4, 12};
    std::vector<std::string_view> groups;
    size_t start = 0;
    // Splits at every hyphen and keeps empty groups, so a doubled or trailing hyphen fails the
    // group count or a group length.
    for (;;) {
      size_t dash = body.find('-', start);
      groups.push_back(body.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (groups.size() != 5) {
      reason = fmt::format("invalid group count: expected 5, found {}", groups.size());
      return false;
    }
    for (size_t g = 0; g < 5; ++g) {
      // For example, 12345678-1234-1234-1234-123456789abc has groups of 8, 4, 4, 4 and 12, which
      // give the 32 digits.
      if (groups[g].size() != kGroupLengths[g]) {
        reason = fmt::format("invalid group length in group {}: expected {}, found {}", g + 1, kGroupLengths[g],
                             groups[g].size());
        return false;
      }
      digits += groups[g];
    }
  }
  // `digits` now holds exactly 32 hex characters, so each pair decodes into one byte, high nibble
  // first.
  for (size_t i = 0; i < 16; ++i) {
    out[i] = static_cast<uint8_t>(hex_digit(digits[2 * i]) << 4 | hex_digit(digits[2 * i + 1]));
  }
  return true;
}

// The base error shows `display`, while `detail` keeps the unprefixed text for diagnostic().
MemoryError::MemoryError(Kind kind, std::string detail, std::string display)
    : types::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

MemoryError MemoryError::not_found(const MemoryId& id) {
  std::string text = memory_id_text(id);
  std::string display = "memory not found: " + text;
  return MemoryError(Kind::NotFound, std::move(text), std::move(display));
}

MemoryError MemoryError::unknown_kind(std::string text) {
  std::string display = "unknown memory kind: " + text;
  return MemoryError(Kind::UnknownKind, std::move(text), std::move(display));
}

MemoryError MemoryError::invalid_input(std::string message) {
  std::string display = message;
  // No prefix: the display is the message itself.
  return MemoryError(Kind::InvalidInput, std::move(message), std::move(display));
}

MemoryError MemoryError::embedding(std::string message) {
  std::string display = "embedding error: " + message;
  return MemoryError(Kind::Embedding, std::move(message), std::move(display));
}

MemoryError MemoryError::database(std::string text) {
  std::string display = "database error: " + text;
  return MemoryError(Kind::Database, std::move(text), std::move(display));
}

MemoryError MemoryError::serialization(std::string message) {
  std::string display = "serialisation error: " + message;
  return MemoryError(Kind::Serialization, std::move(message), std::move(display));
}

// For example, NotFound carrying the id's text, or UnknownKind carrying the refused text.
types::Diag MemoryError::diagnostic() const {
  return types::Diag::tuple(std::string(kind_variant_name(kind_)), {types::Diag::text(detail_)});
}

std::string content_cap_message(size_t bytes) {
  return fmt::format("content is {} bytes; the maximum is {} bytes (16 KiB)", bytes, kMaxContentBytes);
}

}  // namespace kestrune::memory
