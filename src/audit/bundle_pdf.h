// The one-page PDF report of a compliance bundle: title, five information
// lines, the chain proof and as many rows as fit (48), with a line saying
// how many were left out. The full set lives in the JSON form.
//
// The document is written by hand, not through a PDF library, because its
// object set is fixed: catalog, page tree, page, the two standard Helvetica
// fonts and one uncompressed content stream, numbered 1 to 6 in that order,
// then the cross-reference table, the trailer (/Size 7) and a comment line
// after %%EOF. Text goes in as PDF strings of its UTF-8 bytes; the fonts
// carry no encoding beyond ASCII, so other characters do not render as
// themselves.
#pragma once

#include <string>
#include <string_view>

#include "audit/compliance.h"
#include "types/time.h"

namespace kestrune::audit {

// Page geometry of the report.
inline constexpr int kPdfTextX = 72;
inline constexpr int kPdfFirstRowY = 604;
inline constexpr int kPdfRowStep = 11;
inline constexpr int kPdfLowestRowY = 83;
inline constexpr size_t kPdfRowLineMax = 130;

// The PDF bytes; never fails.
std::string render_bundle_pdf(const ComplianceBundle& bundle);

// Appends "BT /F1 8 Tf 72 <y> Td (<text>) Tj ET" and a line feed to
// `content`. `font` is "F1" (Helvetica) or "F2" (Helvetica-Bold).
void draw_text_line(std::string& content, std::string_view font, std::string_view text, int size, int y);

// "YYYY-MM-DDTHH:MMZ": minute precision.
std::string format_pdf_timestamp(const types::Timestamp& t);

// A row line longer than kPdfRowLineMax bytes cut at the last UTF-8
// character boundary at or before byte 127, then "..."; shorter lines as
// they are.
std::string fit_pdf_row_line(std::string line);

}  // namespace kestrune::audit
