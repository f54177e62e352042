/*
 * Implements the persona error type and the team rules the stores apply before writing. Each named
 * constructor fixes a Kind, the bare detail it carries and the prefixed display text passed to
 * types::Error. diagnostic() rebuilds a tuple from the Kind's variant name and that detail.
 * validate_team_members, check_glossary_size and is_blank are used by the team store on create and
 * update.
 */
#include "personas/personas.h"

#include <unordered_set>

#include <fmt/format.h>

#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::personas {

namespace {

// Maps each Kind to the variant name used in diagnostics; the strings match the enum spellings.
std::string_view kind_variant_name(PersonaError::Kind kind) {
  switch (kind) {
    case PersonaError::Kind::NotFound: return "NotFound";
    case PersonaError::Kind::Duplicate: return "Duplicate";
    case PersonaError::Kind::Archived: return "Archived";
    case PersonaError::Kind::ForeignKey: return "ForeignKey";
    case PersonaError::Kind::Database: return "Database";
    case PersonaError::Kind::Serialization: return "Serialization";
    case PersonaError::Kind::InvalidArgument: return "InvalidArgument";
  }
  // Reached only for a value outside the enum, which then reads as Database.
  return "Database";
}

}  // namespace

std::string uuid_text(const Uuid& id) { return types::uuid_to_string(id); }

// The display text goes to the base error; detail_ keeps the payload without the prefix.
PersonaError::PersonaError(Kind kind, std::string detail, std::string display)
    : types::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}

PersonaError PersonaError::not_found() { return {Kind::NotFound, "", "persona not found"}; }
// duplicate("x") has detail "x" and display "duplicate persona name: x".
PersonaError PersonaError::duplicate(std::string message) {
  std::string display = "duplicate persona name: " + message;
  return {Kind::Duplicate, std::move(message), std::move(display)};
}
PersonaError PersonaError::archived() {
  return {Kind::Archived, "", "persona is archived and cannot be attached to new sessions"};
}
PersonaError PersonaError::foreign_key(std::string message) {
  std::string display = "foreign key violation: " + message;
  return {Kind::ForeignKey, std::move(message), std::move(display)};
}
PersonaError PersonaError::database(std::string text) {
  std::string display = "database error: " + text;
  return {Kind::Database, std::move(text), std::move(display)};
}
PersonaError PersonaError::serialization(std::string text) {
  std::string display = "serialization error: " + text;
  return {Kind::Serialization, std::move(text), std::move(display)};
}
PersonaError PersonaError::invalid_argument(std::string message) {
  std::string display = "invalid argument: " + message;
  return {Kind::InvalidArgument, std::move(message), std::move(display)};
}

types::Diag PersonaError::diagnostic() const {
  // NotFound and Archived carry no payload, so their tuple has only the name; every other Kind
  // adds detail_ as one text element.
  if (kind_ == Kind::NotFound || kind_ == Kind::Archived) return types::Diag::tuple(std::string(kind_variant_name(kind_)));
  return types::Diag::tuple(std::string(kind_variant_name(kind_)), {types::Diag::text(detail_)});
}

void validate_team_members(const Uuid& lead, const std::vector<Uuid>& members) {
  // The checks run in the documented order: members {A, B, A} with lead C fails on the repeated A,
  // not on the missing lead.
  if (members.empty()) throw PersonaError::invalid_argument("a team needs at least one member persona");
  std::unordered_set<Uuid, UuidHash> seen;
  for (const auto& id : members) {
    if (!seen.insert(id).second) throw PersonaError::invalid_argument("duplicate member persona: " + uuid_text(id));
  }
  if (!seen.contains(lead)) throw PersonaError::invalid_argument("the lead persona must be one of the team members");
}

void check_glossary_size(const std::optional<std::string>& glossary) {
  // The size is in bytes, not characters, and exactly kMaxGlossaryBytes passes; an absent glossary
  // is never rejected.
  if (glossary && glossary->size() > kMaxGlossaryBytes) {
    throw PersonaError::invalid_argument(fmt::format("glossary_md is {} bytes; the maximum is {} bytes (16 KiB)",
                                                     glossary->size(), kMaxGlossaryBytes));
  }
}

// Any Unicode white space counts, not only ASCII spaces.
bool is_blank(std::string_view text) { return types::trim_unicode_white_space(text).empty(); }

}  // namespace kestrune::personas
