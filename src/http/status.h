// HTTP status codes as the system shows them: the three-digit code followed by
// the code's standard reason phrase ("401 Unauthorized").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::http {

// The standard reason phrase of `code`, or an empty view when the code has
// none.
std::string_view reason_phrase(uint16_t code);

// "401 Unauthorized"; a code without a standard phrase is shown as
// "599 <unknown status code>".
std::string status_text(uint16_t code);

}  // namespace kestrune::http
