/*
 * Writes the one-page PDF report of a compliance bundle. render_bundle_pdf first builds the
 * content stream from draw_text_line calls: the title, five information lines, the row headings
 * and as many fitted row lines as the page allows. It then writes the five fixed objects and the
 * content stream, recording the byte offset of each object as it goes, and uses those offsets to
 * build the cross-reference table and the startxref value.
 */
#include "audit/bundle_pdf.h"

#include <array>

#include <fmt/format.h>

namespace kestrune::audit {
namespace {

// The objects before the content stream, numbered 1 to 5.
constexpr std::array<std::string_view, 5> kFixedObjects{
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R /F2 5 0 R >> >> "
    "/Contents 6 0 R >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>",
};

// A PDF literal string: "(", ")" and "\" escaped, control bytes as octal
// escapes so every text object stays on its line, other bytes as they are.
void write_pdf_string(std::string& out, std::string_view text) {
  out += '(';
  for (char ch : text) {
    // Comparing as unsigned char keeps UTF-8 bytes (0x80 and above) out of the control-byte test,
    // so they are copied through unchanged.
    auto c = static_cast<unsigned char>(ch);
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      // For example, a tab (0x09) becomes "\011" and a line feed "\012".
      out += fmt::format("\\{:03o}", c);
    } else {
      out += ch;
    }
  }
  out += ')';
}

std::string row_line(const BundleRow& row) {
  // An absent resource prints as "-"; the line is not fitted here, since fit_pdf_row_line is
  // applied to the result before drawing.
  return fmt::format("{} | {} | {} | {} | {} | {}", row.id, format_pdf_timestamp(row.ts), row.actor, row.action,
                     row.resource ? std::string_view(*row.resource) : std::string_view("-"), row.details_summary);
}

}  // namespace

std::string format_pdf_timestamp(const types::Timestamp& t) {
  // "YYYY-MM-DDTHH:MM:SSZ" without the seconds.
  std::string text = types::format_rfc3339(t, types::FractionDigits::None, types::UtcSuffix::Z);
  // The first 16 characters are "YYYY-MM-DDTHH:MM", so the seconds are dropped and "Z" is appended
  // again.
  return text.substr(0, 16) + "Z";
}

std::string fit_pdf_row_line(std::string line) {
  if (line.size() <= kPdfRowLineMax) return line;
  // The cut starts at 127 so that the result with "..." is at most 130 bytes; a 200-byte ASCII
  // line becomes its first 127 bytes plus "...".
  size_t cut = kPdfRowLineMax - 3;
  // Back up over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  line += "...";
  return line;
}

void draw_text_line(std::string& content, std::string_view font, std::string_view text, int size, int y) {
  content += fmt::format("BT /{} {} Tf {} {} Td ", font, size, kPdfTextX, y);
  write_pdf_string(content, text);
  content += " Tj ET\n";
}

std::string render_bundle_pdf(const ComplianceBundle& bundle) {
  const BundleHeader& h = bundle.header;
  const ChainProof& proof = h.chain_proof;

  std::string content;
  content.reserve(1204);
  draw_text_line(content, "F2", framework_label(h.framework), 18, 740);
  const std::string info[] = {
      "Tenant: " + h.tenant_id,
      "Window: " + format_pdf_timestamp(h.window.from) + " \u2192 " + format_pdf_timestamp(h.window.to),
      "Generated: " + format_pdf_timestamp(h.generated_at),
      fmt::format("Chain proof: first_id={}, last_id={}, count={}", proof.first_id, proof.last_id, proof.count),
      "End HMAC: " + proof.end_hmac_hex,
  };
  int y = 712;
  for (const auto& line : info) {
    draw_text_line(content, "F1", line, 10, y);
    y -= 14;
  }
  // This gives 634 (the information lines ended at 712 - 5*14 = 642); the "Rows" heading sits at
  // 634, the column heading at 618, and the first row at 604, which is kPdfFirstRowY.
  y = 656 - 14 - 8;
  draw_text_line(content, "F2", "Rows", 12, y);
  y -= 16;
  draw_text_line(content, "F2", "id | ts | actor | action | resource | details", 9, y);
  y -= 14;
  size_t drawn = 0;
  for (const auto& row : bundle.rows) {
    // Rows are drawn at 604, 593, and so on down to 87, which is 48 rows; the next y is 76, below
    // 83, so the loop stops there.
    if (y < kPdfLowestRowY) break;
    draw_text_line(content, "F1", fit_pdf_row_line(row_line(row)), 8, y);
    y -= kPdfRowStep;
    ++drawn;
  }
  if (drawn < bundle.rows.size()) {
    // The overflow line is drawn at the y where the loop stopped, 76 when the page is full.
    draw_text_line(content, "F1",
                   fmt::format("... {} more rows (see JSON bundle for full set)", bundle.rows.size() - drawn), 8, y);
  }

  std::string out;
  out.reserve(8192 + content.size());
  out += "%PDF-1.7\n%\x80\x80\x80\x80\n";
  std::array<size_t, 6> offsets{};
  for (size_t i = 0; i < kFixedObjects.size(); ++i) {
    // Each offset is taken before its object is written, so it is the byte position of "N 0 obj",
    // which is what the xref table records.
    offsets[i] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, kFixedObjects[i]);
  }
  // The content's final line feed ends the stream data and is not counted.
  const size_t length = content.empty() ? 0 : content.size() - 1;
  offsets[5] = out.size();
  out += fmt::format("6 0 obj\n<< /Length {} >>\nstream\n", length);
  out += content;
  if (content.empty()) out += '\n';
  out += "endstream\nendobj\n";
  const size_t xref = out.size();
  // "0 7" covers the free entry 0 and objects 1 to 6; each entry is 20 bytes, a 10-digit offset, a
  // 5-digit generation and a one-letter type.
  out += "xref\n0 7\n0000000000 65535 f \n";
  for (size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  // startxref points at the "xref" keyword, whose byte offset was taken before the table was
  // written.
  out += fmt::format("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  // fmt does not treat '%' specially, so the line begins "%%", a PDF comment placed after %%EOF.
  out += fmt::format("%% kestrune-audit compliance bundle: framework={}, generated_at={}, count={}\n",
                     framework_label(h.framework), format_pdf_timestamp(h.generated_at), bundle.rows.size());
  return out;
}

}  // namespace kestrune::audit
