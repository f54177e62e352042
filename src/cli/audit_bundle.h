// The evidence folder of `kestrune audit bundle`: the compliance bundle as
// the command reads it from the server's answer, and its Markdown
// transcript.
#pragma once

#include <string>
#include <string_view>

#include "audit/compliance.h"

namespace kestrune::cli {

// Reads the export route's JSON bundle strictly: an object with `header`
// and `rows`, each required and at most once, other top-level members
// ignored, nothing but blanks after it. The header's `framework` must be a
// known framework id and every time an RFC 3339 date-time. Throws
// types::JsonError ("missing field `header`", ...).
audit::ComplianceBundle read_compliance_bundle(std::string_view text);

// The text of `transcript.md`: the heading, the framework, window, time of
// generation and chain proof, then one table row per audited row (or the
// no-rows line).
std::string render_audit_transcript(const audit::ComplianceBundle& bundle);

// Free text for one Markdown table cell: "|" becomes "\|", LF a blank.
std::string escape_markdown_cell(std::string_view text);

// The first 16 bytes of a hex text (the whole text when shorter).
std::string_view short_hmac(std::string_view hex);

}  // namespace kestrune::cli
