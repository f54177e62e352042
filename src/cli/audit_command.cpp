/*
 * Runs the audit export and bundle subcommands. Each one posts a body built by export_body to
 * /v1/audit/exports through fetch_export. fetch_export reads the whole answer and, for a non-2xx
 * status, echoes the body to standard error and then throws. Export writes the bytes to one file,
 * while bundle parses them as a compliance bundle and writes the raw JSON plus its Markdown
 * transcript into a directory. Output targets are checked before the request, so a bad target
 * fails without a network call.
 */
#include "cli/audit_command.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/audit_bundle.h"
#include "http/status.h"
#include "remote/client.h"
#include "types/error.h"
#include "types/file_output.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

using types::Json;
using AuditCmd = AuditCommand;

// New files get the usual mode (0666 less the umask); a file replaced keeps
// its own.
constexpr types::FileOutputOptions kAuditFileOutput{.mode = 0666, .keep_replaced_mode = true};

// One output written whole into its temporary file, not yet in place.
types::FileOutput prepare_output(const std::filesystem::path& path, std::string_view bytes,
                                 const std::string& context) {
  return types::with_context(context, [&] {
    // Resolving, writing and finishing all run inside the context, so any failure is reported as
    // the given "write ..." step. The returned output is finished but not yet committed.
    types::FileOutput out(types::resolve_output_target(path), kAuditFileOutput);
    out.write(bytes);
    out.finish();
    return out;
  });
}

std::string refusal(uint16_t status, bool bundle) {
  // 409 has a different text for each subcommand, 501 has a text only for export, and every other
  // status falls back to the bare HTTP code.
  if (status == 409) {
    return bundle ? "audit chain broken inside window; bundle refused (see stderr)"
                  : "audit chain broken inside window; export refused (see stderr for first_broken_id + "
                    "first_broken_ts)";
  }
  if (status == 501 && !bundle) return "export format not implemented (likely pdf)";
  if (status == 503) return "audit chain exporter not wired on the server";
  return fmt::format("API returned HTTP {}", status);
}

// The one request of both subcommands: the whole body, read before the
// status is looked at; a refusal's body goes to standard error first.
async::Task<std::string> fetch_export(const std::string& api_base, Json body, bool bundle, term::Console& console) {
  remote::RemoteClient client = remote::build_remote_client(api_base, types::process_env(), console);
  std::string path = "/v1/audit/exports";
  // The full URL is used only in the error contexts for sending and reading.
  std::string url = client.url(path);
  std::string method = "POST", send_context = "POST " + url;
  std::optional<Json> payload = std::move(body);
  http::Response response = co_await remote::send_with_context(client, std::move(method), std::move(path),
                                                               std::move(payload), std::move(send_context));
  std::string text;
  try {
    text = co_await response.read_to_string();
  } catch (const http::HttpError&) {
    types::rethrow_with_context("read body from " + url);
  }
  uint16_t status = response.status();
  if (status < 200 || status > 299) {
    // lossy_utf8 lets a body with invalid UTF-8 still be printed before the refusal is thrown.
    console.err(types::lossy_utf8(text) + "\n");
    throw types::Error(refusal(status, bundle));
  }
  co_return text;
}

Json export_body(const std::string& framework, const std::string& format, const std::string& from,
                 const std::string& to) {
  Json body = Json::object();
  body["framework"] = framework;
  body["format"] = format;
  body["from"] = from;
  body["to"] = to;
  return body;
}

}  // namespace

async::Task<void> run_audit_command(toplevel::Audit audit, term::Console& console) {
  if (auto* e = std::get_if<AuditCmd::Export>(&audit.subcommand.value)) {
    // Targets that are not regular files are refused before the request.
    types::with_context("write to " + e->output, [&] { types::resolve_output_target(e->output); });
    Json body = export_body(e->framework, e->format, e->from, e->to);
    std::string bytes = co_await fetch_export(audit.api_base, std::move(body), false, console);
    types::with_context("write to " + e->output,
                        [&] { types::write_file_replacing(e->output, bytes, kAuditFileOutput); });
    console.err(fmt::format("wrote {} bytes to {}\n", bytes.size(), e->output));
    co_return;
  }
  auto& b = std::get<AuditCmd::Bundle>(audit.subcommand.value);
  std::filesystem::path dir(b.out);
  std::filesystem::path json_path = dir / "audit-bundle.json";
  std::filesystem::path transcript_path = dir / "transcript.md";
  // Both targets are checked before the request, so a bad path fails without contacting the
  // server.
  for (const auto& path : {json_path, transcript_path}) {
    types::with_context("write " + path.string(), [&] { types::resolve_output_target(path); });
  }
  Json body = export_body(b.framework, "json", b.from, b.to);
  std::string bytes = co_await fetch_export(audit.api_base, std::move(body), true, console);
  // Parsed before any directory is created, so a malformed answer leaves the filesystem unchanged.
  audit::ComplianceBundle bundle =
      types::with_context("parse compliance bundle JSON", [&] { return read_compliance_bundle(bytes); });
  types::MadeFolders made(dir);
  std::error_code ec;
  // An existing directory is not an error for create_directories; only a real failure is wrapped
  // under "create <out>".
  std::filesystem::create_directories(dir, ec);
  if (ec) throw types::ContextError("create " + b.out, std::make_exception_ptr(std::system_error(ec)));
  // Both files are written before either is renamed in, and put in place
  // together: a bundle is never half old, half new.
  types::FileOutput json = prepare_output(json_path, bytes, "write " + json_path.string());
  types::FileOutput transcript =
      prepare_output(transcript_path, render_audit_transcript(bundle), "write " + transcript_path.string());
  std::array<types::FileOutput*, 2> outputs{&json, &transcript};
  types::with_context("write evidence bundle to " + b.out, [&] { types::commit_file_outputs(outputs); });
  // Reached only after the commit succeeded; any earlier throw skips keep().
  made.keep();
  const auto& proof = bundle.header.chain_proof;
  // The seal shows the first 16 hex characters of the end HMAC, followed by an ellipsis.
  console.out(fmt::format("evidence bundle written to {}\n  rows {}\u2013{} ({}) \u00b7 chain seal {}\u2026\n  {}\n  {}\n",
                          b.out, proof.first_id, proof.last_id, proof.count, short_hmac(proof.end_hmac_hex),
                          json_path.string(), transcript_path.string()));
}

}  // namespace kestrune::cli
