/*
 * Turns each `kestrune skills` subcommand into one HTTP call on the Skills API group and prints
 * the answer. run_skills_command picks the path. install-from-file is refused outright. A
 * catalogue listing goes through run_catalog, which unwraps the packs with catalog_packs. Every
 * other case fills a GroupCall (request, answer kind, table renderer) that run_group_call sends
 * and prints; proposal subcommands get theirs from proposals_call. Any --config text is parsed
 * before the client is built.
 */
#include "cli/skills_command.h"

#include <variant>

#include "cli/api_group.h"
#include "remote/console_io.h"
#include "term/resource_tables.h"
#include "types/error.h"

namespace kestrune::cli {

namespace {

using types::Json;
using SkillsCmd = SkillsCommand;
using ProposalsCmd = SkillProposalsCommand;
// Both run_catalog and run_group_call send through this one group.
constexpr auto kSkillsGroup = remote::ApiGroup::Skills;

constexpr const char* kInstallFromFile =
    "install-from-file is planned for v1.3 (pack hot-reload loader not yet available). Use `kestrune skills install "
    "--pack <SLUG>` to install a catalog pack.";

// A List reads a list answer and draws it as a proposal table. Approve and reject send a JSON body
// and keep the GroupCall's default kind and renderer.
GroupCall proposals_call(const ProposalsCmd& proposals) {
  if (auto* list = std::get_if<ProposalsCmd::List>(&proposals.value)) {
    return {{"GET", remote::route_with_query("/v1/skills/proposals", {{"status", list->status}}), std::nullopt,
             "GET /v1/skills/proposals", "decode proposals body"},
            AnswerKind::List,
            term::render_skill_proposal_table};
  }
  Json body = Json::object();
  if (auto* approve = std::get_if<ProposalsCmd::Approve>(&proposals.value)) {
    body["decided_by"] = approve->decided_by;
    return {{"POST", "/v1/skills/proposals/" + approve->id + "/approve", std::move(body),
             "POST /v1/skills/proposals/:id/approve", "decode approve body"}};
  }
  // Any alternative other than List or Approve is taken as Reject here; std::get throws
  // std::bad_variant_access if the value holds something else.
  auto& reject = std::get<ProposalsCmd::Reject>(proposals.value);
  body["decided_by"] = reject.decided_by;
  body["reason"] = reject.reason;
  return {{"POST", "/v1/skills/proposals/" + reject.id + "/reject", std::move(body),
           "POST /v1/skills/proposals/:id/reject", "decode reject body"}};
}

// The catalogue answers an object holding the packs, so it is read here
// rather than as a plain list.
async::Task<void> run_catalog(const remote::RemoteClient& client, const std::string& output,
                              const std::optional<std::string>& category, term::Console& console) {
  GroupRequest request{"GET", remote::route_with_query("/v1/skills/catalog", {{"category", category}}), std::nullopt,
                       "GET /v1/skills/catalog", "decode catalog body"};
  Json answer = co_await group_json(client, kSkillsGroup, std::move(request));
  // catalog_packs throws types::JsonError for a wrong shape, and with_context puts "decode catalog
  // body" around that failure.
  std::vector<Json> packs = types::with_context("decode catalog body", [&] { return catalog_packs(std::move(answer)); });
  print_list(packs, output, term::render_pack_catalog_table, console);
}

}  // namespace

std::vector<Json> catalog_packs(Json answer) {
  // Example: {"version":2,"packs":[a,b]} yields [a,b] and a bare [a] stays as it is, while
  // {"packs":5} or {} fall through to the array check and throw.
  if (answer.is_object() && answer.contains("packs")) answer = std::move(answer["packs"]);
  if (!answer.is_array()) {
    throw types::JsonError(types::invalid_type_message(answer, "a sequence"), types::JsonError::Category::Data);
  }
  return answer.get<std::vector<Json>>();
}

async::Task<void> run_skills_command(toplevel::Skills skills, term::Console& console) {
  auto& command = skills.subcommand.value;
  // Refused before the config is parsed or a client is built, so no request is ever sent for it.
  if (std::holds_alternative<SkillsCmd::InstallFromFile>(command)) throw types::Error(kInstallFromFile);
  // A bad --config fails before anything is built or sent.
  std::optional<Json> config;
  if (auto* install = std::get_if<SkillsCmd::Install>(&command); install && install->config) {
    // Example: --config '{"k":1}' becomes an object; --config '{' throws with the context
    // "--config is not valid JSON", before any network work.
    config = types::with_context("--config is not valid JSON", [&] { return types::parse_json(*install->config); });
  }
  remote::RemoteClient client = remote::build_api_group_client(skills.api_base, types::process_env(), console);
  GroupCall call;
  if (auto* list = std::get_if<SkillsCmd::List>(&command)) {
    // Without --installed the catalogue is listed instead, filtered by the optional category, and
    // the function returns without reaching run_group_call.
    if (!list->installed) {
      co_await run_catalog(client, skills.output, list->category, console);
      co_return;
    }
    call = {{"GET", "/v1/skills/installed", std::nullopt, "GET /v1/skills/installed", "decode installed body"},
            AnswerKind::List,
            term::render_installed_pack_table};
  } else if (auto* install = std::get_if<SkillsCmd::Install>(&command)) {
    Json body = Json::object();
    body["pack_slug"] = install->pack;
    // An install with no --config still sends the config member, as JSON null.
    body["config"] = config ? std::move(*config) : Json(nullptr);
    call = {{"POST", "/v1/skills/install", std::move(body), "POST /v1/skills/install", "decode install body"}};
  } else if (auto* uninstall = std::get_if<SkillsCmd::Uninstall>(&command)) {
    // The empty decode label goes with AnswerKind::Unread: the answer body is never decoded.
    call = {{"DELETE", "/v1/skills/install/" + uninstall->id, std::nullopt, "DELETE /v1/skills/install/:id", ""},
            AnswerKind::Unread};
  } else {
    call = proposals_call(std::get<SkillsCmd::Proposals>(command).subcommand);
  }
  // Read before the call is moved into run_group_call, after which its kind can no longer be
  // relied on.
  bool uninstall = call.kind == AnswerKind::Unread;
  co_await run_group_call(client, kSkillsGroup, std::move(call), skills.output, console);
  // The answer of an uninstall is not read; success is all it reports.
  if (uninstall) console.out("{\"ok\":true}\n");
}

}  // namespace kestrune::cli
