// Grading one evaluation case: each assertion of the case is checked against
// the events the agent emitted and the transcript it ended with. An assertion
// that does not hold gives one reason text; a case passes when it gives none.
// The reasons are shown to the owner, so their wording and the way they quote
// values are fixed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.h"
#include "types/json.h"
#include "types/message.h"
#include "types/spec_eval.h"

namespace kestrune::eval {

// Every reason, in assertion order; empty when the case passed. Pure: reads
// its inputs and keeps nothing between calls.
std::vector<std::string> grade_eval_case(std::span<const types::Assertion> assertions,
                                         std::span<const agent::AgentEvent> events,
                                         std::span<const types::Message> transcript);

// One assertion: nullopt when it holds, else its reason. A regular expression
// is compiled afresh on every call.
std::optional<std::string> check_assertion(const types::Assertion& assertion,
                                           std::span<const agent::AgentEvent> events,
                                           std::span<const types::Message> transcript);

// A text between double quotes: `"` and `\` escaped with a backslash; tab,
// carriage return, line feed and NUL as \t \r \n \0; every other control or
// unprintable character and every mark extending the previous character as
// \u{hex}; everything else as it is.
std::string quoted_form(std::string_view text);
// "[" items in quoted form joined by ", " "]".
std::string list_form(std::span<const std::string> items);
// A call's arguments as compact JSON: members in their own order, integers in
// decimal, other numbers in their shortest form (1.5, 100.0, 1e21), control
// characters escaped, everything else unescaped.
std::string arguments_text(const types::Json& arguments);

}  // namespace kestrune::eval
