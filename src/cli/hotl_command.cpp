/*
 * Runs the `hotl` subcommands against the server's /v1/hotl routes. run_hotl_command first checks
 * the policy-create limits, then builds the API group client. It handles `check` itself through
 * run_check and read_check_response. Every other subcommand becomes a GroupCall, holding the
 * method, route, body and context labels and optionally an answer kind and table renderer, which
 * run_group_call sends and prints. policy_call maps each policy variant to its call, while the
 * pending list is built inline; a policy delete prints a confirmation afterwards.
 */
#include "cli/hotl_command.h"

#include <variant>

#include <fmt/format.h>

#include "cli/api_group.h"
#include "term/resource_tables.h"
#include "term/think_filter.h"
#include "types/error.h"

namespace kestrune::cli {

namespace {

using types::Json;
using HotlCmd = HotlCommand;
using HotlPolicyCmd = HotlPolicyCommand;
constexpr auto kHotlGroup = remote::ApiGroup::Hotl;

GroupCall policy_call(const HotlPolicyCmd& policy) {
  return std::visit(
      [](const auto& c) -> GroupCall {
        using T = std::decay_t<decltype(c)>;
        // Prefix for single-policy routes; the id is appended as given.
        const std::string one = "/v1/hotl/policies/";
        if constexpr (std::is_same_v<T, HotlPolicyCmd::Create>) {
          Json body = Json::object();
          body["scope"] = c.scope;
          body["window_seconds"] = c.window_secs;
          // The create body always carries all five keys.
          body["max_count"] = or_null(c.max_count);
          body["max_usd"] = or_null(c.max_usd);
          body["escalate_to"] = or_null(c.escalate_to);
          return {{"POST", "/v1/hotl/policies", std::move(body), "POST /v1/hotl/policies", "decode policy create body"}};
        } else if constexpr (std::is_same_v<T, HotlPolicyCmd::List>) {
          // The scope goes into the query through route_with_query; the List answer kind comes
          // with the policy table renderer.
          return {{"GET", remote::route_with_query("/v1/hotl/policies", {{"scope", c.scope}}), std::nullopt,
                   "GET /v1/hotl/policies", "decode policy list body"},
                  AnswerKind::List,
                  term::render_hotl_policy_table};
        } else if constexpr (std::is_same_v<T, HotlPolicyCmd::Get>) {
          return {{"GET", one + c.id, std::nullopt, "GET /v1/hotl/policies/:id", "decode policy get body"}};
        } else if constexpr (std::is_same_v<T, HotlPolicyCmd::Update>) {
          Json body = Json::object();
          body["max_count"] = or_null(c.max_count);
          body["max_usd"] = or_null(c.max_usd);
          body["escalate_to"] = or_null(c.escalate_to);
          // Unlike create, the window also goes through or_null, so every field of an update is
          // optional.
          body["window_seconds"] = or_null(c.window_secs);
          return {{"PATCH", one + c.id, std::move(body), "PATCH /v1/hotl/policies/:id", "decode policy update body"}};
        } else {
          // Delete has an empty decode context and AnswerKind::Unread; run_hotl_command prints the
          // confirmation itself.
          return {{"DELETE", one + c.id, std::nullopt, "DELETE /v1/hotl/policies/:id", ""}, AnswerKind::Unread};
        }
      },
      policy.value);
}

async::Task<void> run_check(const remote::RemoteClient& client, const HotlCmd::Check& check, term::Console& console) {
  Json body = Json::object();
  body["scope"] = check.scope;
  body["amount"] = finite_or_null(check.amount);
  GroupRequest request{"POST", "/v1/hotl/check", std::move(body), "POST /v1/hotl/check", "decode check body"};
  http::Response response = co_await send_group_request(client, kHotlGroup, std::move(request));
  CheckResponse answer;
  // Reading and parsing share one try, so HTTP read failures and JSON errors both get the "decode
  // check body" context; other exceptions propagate unchanged.
  try {
    std::string text = co_await response.read_to_string();
    answer = read_check_response(text);
  } catch (const http::HttpError&) {
    types::rethrow_with_context("decode check body");
  } catch (const types::JsonError&) {
    types::rethrow_with_context("decode check body");
  }
  std::string lines = fmt::format("verdict: {}\n", answer.verdict);
  if (answer.reason) lines += fmt::format("reason: {}\n", *answer.reason);
  // The server's verdict and reason have their control characters stripped before reaching the
  // terminal.
  console.out(term::strip_controls(lines));
}

}  // namespace

CheckResponse read_check_response(std::string_view body) {
  CheckResponse out;
  // These flags make a repeated key fail, and they let the missing-verdict check run once the
  // object has been read.
  bool verdict = false, reason = false;
  types::JsonCursor c(body);
  auto once = [&](bool& seen, std::string_view key) {
    if (seen) c.fail_data(fmt::format("duplicate field `{}`", key));
    seen = true;
  };
  c.read_members("struct CheckResponse", [&](const std::string& key) {
    if (key == "verdict") {
      once(verdict, key);
      // A non-string verdict, including null, is read as a whole value so the error message can
      // describe what was found.
      if (c.peek() != '"') c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
      out.verdict = c.read_string();
    } else if (key == "reason") {
      once(reason, key);
      // A value starting with 'n' is taken as null and skipped. For example,
      // {"verdict":"allow","reason":null} leaves reason unset.
      if (c.peek() == 'n') {
        c.skip_value();
      } else if (c.peek() == '"') {
        out.reason = c.read_string();
      } else {
        c.fail_data(types::invalid_type_message(c.read_value(), "a string"));
      }
    } else {
      // Unknown keys are skipped whatever their type.
      c.skip_value();
    }
  });
  c.finish();
  if (!verdict) c.fail_data("missing field `verdict`");
  return out;
}

async::Task<void> run_hotl_command(toplevel::Hotl hotl, term::Console& console) {
  auto& command = hotl.subcommand.value;
  auto* policy = std::get_if<HotlCmd::Policy>(&command);
  // A create with neither limit is rejected before any client is built or request sent.
  if (auto* create = policy ? std::get_if<HotlPolicyCmd::Create>(&policy->subcommand.value) : nullptr;
      create && !create->max_count && !create->max_usd) {
    throw types::Error("at least one of --max-count or --max-usd must be supplied");
  }
  remote::RemoteClient client = remote::build_api_group_client(hotl.api_base, types::process_env(), console);
  // Check bypasses GroupCall, so hotl.output does not affect it.
  if (auto* check = std::get_if<HotlCmd::Check>(&command)) {
    co_await run_check(client, *check, console);
    co_return;
  }
  GroupCall call;
  if (policy) {
    call = policy_call(policy->subcommand);
  } else {
    // Neither check nor policy leaves the pending-escalation list.
    call = {{"GET", "/v1/hotl/pending", std::nullopt, "GET /v1/hotl/pending", "decode pending list body"},
            AnswerKind::List,
            term::render_pending_escalation_table};
  }
  co_await run_group_call(client, kHotlGroup, std::move(call), hotl.output, console);
  // The confirmation is printed only after run_group_call returns.
  if (auto* del = policy ? std::get_if<HotlPolicyCmd::Delete>(&policy->subcommand.value) : nullptr) {
    console.out(fmt::format("deleted {}\n", del->id));
  }
}

}  // namespace kestrune::cli
