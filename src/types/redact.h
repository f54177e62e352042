// Masking of credentials and personal data in free text.
//
// `redact_text` runs a fixed pipeline of nine replacements over a text:
//   1. a bearer credential ("bearer", blanks, a run of [A-Za-z0-9._-], the
//      word in any letter case)           -> "Bearer [redacted-token]"
//   2. an AWS access key id (AKIA + 16 [A-Z0-9])       -> "[redacted-token]"
//   3. an LLM provider secret key (sk- + 20 or more [A-Za-z0-9_-])
//   4. a Slack token (xox[baprs]- + 10 or more [A-Za-z0-9-])
//   5. a GitHub token (gh[pousr]_ + 20 or more [A-Za-z0-9], or
//      github_pat_ + 20 or more [A-Za-z0-9_])
//   6. a Google API key (AIza + 35 [A-Za-z0-9_-])
//   7. a secret-bearing query parameter: "?" or "&", one of key, api_key,
//      api-key, apikey, token, secret, access_token (any letter case), "=";
//      the value up to "&" or white space   -> "[redacted-token]"
//   8. an e-mail address                    -> "[redacted-email]"
//   9. a dotted quad of 1-3 digit groups between word boundaries
//                                            -> "[redacted-ip]"
// Each pass replaces every non-overlapping match, leftmost first, in the
// output of the pass before it. White space, digits and word boundaries are
// those of Unicode. Vendor shapes have no anchors: a match may start inside
// a longer word, and a fixed-length shape leaves further characters alone.
//
// The output is a fixed point: redacting it again changes nothing.
//
// Thread safety: may be called from any number of threads at once. The
// patterns are compiled once per process, on first use.
//
// Cost: linear in the length of the text for every pass (finite-automaton
// matching, no backtracking).
#pragma once

#include <string>
#include <string_view>

namespace kestrune::types {

inline constexpr std::string_view kRedactedToken = "[redacted-token]";
inline constexpr std::string_view kRedactedEmail = "[redacted-email]";
inline constexpr std::string_view kRedactedIp = "[redacted-ip]";

// Returns a fresh copy of `text` with every match masked. Never fails.
// Bytes that are not valid UTF-8 are kept as they are and never match.
std::string redact_text(std::string_view text);

// Passes 1 to 7 only: the credentials, leaving e-mail and IPv4 addresses as
// they are (for texts such as a remote service's error message, where an
// address helps the reader and is no secret). Also a fixed point.
std::string redact_secrets(std::string_view text);

}  // namespace kestrune::types
