/*
 * Turns one platform's webhook deliveries into agent turns. The route handler converts the
 * request, lets the provider verify and parse it, and answers at once from the outcome. A new
 * InboundMessage goes to a detached run_im_reply_turn. Through reply_once, that task reads the
 * shared history, runs the agent, stores the new messages and sends the reply through the same
 * provider.
 */
#include "im_gateway/router.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "api/error_mapping.h"
#include "async/cancellation.h"
#include "async/task.h"
#include "im_gateway/im_error.h"
#include "log/log.h"
#include "runtime/agent_runtime.h"

namespace kestrune::im_gateway {

namespace {

bool printable_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

types::Json status_body(std::string_view status) {
  types::Json j = types::Json::object();
  j["status"] = std::string(status);
  return j;
}

}  // namespace

WebhookRequest webhook_request_of(const web::Request& request) {
  WebhookRequest out;
  out.headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers.fields()) {
    // A value with a control or non-ASCII byte is replaced by an empty string, not dropped, so
    // find_header still finds the header, with an empty value.
    out.headers.emplace_back(lower_ascii(name), printable_header_value(value) ? value : std::string());
  }
  out.body = request.body;
  return out;
}

web::Router build_im_router(std::string path, const api::AppState& app, std::shared_ptr<ImProvider> provider,
                            std::shared_ptr<ImHistoryStore> history) {
  // Each call makes its own EventDedup, so two routes never see each other's event ids.
  ImRouterState state{app, std::move(provider), std::move(history), std::make_shared<EventDedup>()};
  web::Router router(&api::domain_error_to_api_error);
  router.route(path, web::MethodRouter().post(web::with_state(state, &handle_im_webhook)).self_guarded());
  return router;
}

async::Task<web::Response> handle_im_webhook(ImRouterState state, web::Request request) {
  WebhookRequest delivery = webhook_request_of(request);
  const std::string provider(state.provider->provider_name());
  std::optional<WebhookOutcome> outcome;
  std::optional<ImError> failure;
  // Only ImError is caught; any other exception from the provider leaves this handler.
  try {
    outcome = co_await state.provider->parse_im_webhook(delivery);
  } catch (const ImError& e) {
    failure = e;
  }
  if (failure) {
    switch (failure->kind()) {
      case ImError::Kind::BadSignature:
        co_return web::Response::empty(401);
      case ImError::Kind::Malformed:
        co_return web::Response::text(400, failure->detail());
      case ImError::Kind::Transport:
        // Transport is the only kind that is logged, and it answers an empty 500 without the
        // detail text.
        break;
    }
    log::error(kRouterLogTarget, "im transport error parsing webhook",
               {{"msg", failure->detail()}, {"provider", provider}});
    co_return web::Response::empty(500);
  }
  // Outcomes are tested in order: a Challenge is echoed as {"challenge": value}, Ignored answers
  // {"status":"ignored"}, and whatever remains must be an InboundMessage.
  if (auto* challenge = std::get_if<Challenge>(&*outcome)) {
    types::Json body = types::Json::object();
    body["challenge"] = challenge->value;
    co_return web::Response::json(200, body);
  }
  if (std::holds_alternative<Ignored>(*outcome)) co_return web::Response::json(200, status_body("ignored"));

  InboundMessage message = std::get<InboundMessage>(std::move(*outcome));
  // Keyed by provider name plus event id; a duplicate still answers 200, only with no turn
  // started.
  if (state.dedup->is_duplicate_event(provider, message.event_id)) {
    log::info(kRouterLogTarget, "duplicate im event dropped", {{"provider", provider}, {"event_id", message.event_id}});
    co_return web::Response::json(200, status_body("duplicate"));
  }
  auto executor = co_await asio::this_coro::executor;
  // Detached: the platform's answer never waits for the turn.
  async::spawn_task(executor, run_im_reply_turn(std::move(state), std::move(message)));
  co_return web::Response::json(200, status_body("accepted"));
}

namespace {

// Steps 1-9 of a reply: the sent reply, or the failure as an ImError.
async::Task<OutgoingReply> reply_once(ImRouterState& state, const InboundMessage& message) {
  // The history key holds all four identifiers, so the same conversation id under another tenant
  // or user keeps separate history.
  ImConversationKey key{message.provider, message.tenant_external_id, message.user_external_id,
                        message.conversation_id};
  agent::AgentConfig base = state.app.agent_config;
  base.backend = state.app.llm;
  base.toolbox = state.app.toolbox;
  // The session id is built from the message's own provider field and conversation id, and the
  // external user id becomes the agent's user id.
  std::optional<std::string> user_id = message.user_external_id;
  agent::AgentConfig config = runtime::agent_config_for_session(
      base, "im:" + message.provider + ":" + message.conversation_id, std::move(user_id));

  std::vector<types::Message> history;
  std::optional<std::string> failed;
  try {
    history = co_await state.history->snapshot_im_history(key);
  } catch (const ImHistoryError& e) {
    failed = std::string("history snapshot: ") + e.what();
  }
  if (failed) throw ImError::transport(std::move(*failed));

  types::Message user = types::Message::user(message.text);
  // The incoming text is added only to the snapshot given to the agent; the store is written once,
  // after the turn.
  history.push_back(user);
  std::optional<runtime::TurnOutcome> outcome;
  async::CancellationToken never_cancelled;
  try {
    outcome = co_await runtime::run_agent_to_outcome(std::move(config), std::move(history), never_cancelled);
  } catch (const std::exception& e) {
    // Cancellation is rethrown unchanged; any other std::exception from the agent becomes a
    // transport ImError prefixed "agent: ".
    if (async::is_cancellation(std::current_exception())) throw;
    failed = std::string("agent: ") + e.what();
  }
  if (failed) throw ImError::transport(std::move(*failed));

  std::string reply_text = outcome->final_text.empty() ? std::string("(no reply produced)") : outcome->final_text;
  std::vector<types::Message> to_append = std::move(outcome->new_messages);
  // When the turn reports no new messages, the user message and the reply text are stored instead,
  // the "(no reply produced)" placeholder included, so each handled message leaves a pair in
  // history.
  if (to_append.empty()) to_append = {std::move(user), types::Message::assistant(reply_text)};
  try {
    // History is extended before the reply is sent, so a failed send still leaves the turn in the
    // store.
    co_await state.history->extend_im_history(key, std::move(to_append));
  } catch (const ImHistoryError& e) {
    failed = std::string("history extend: ") + e.what();
  }
  if (failed) throw ImError::transport(std::move(*failed));

  OutgoingReply reply{message.conversation_id, std::move(reply_text)};
  co_await state.provider->send_im_reply(reply);
  co_return reply;
}

}  // namespace

async::Task<void> run_im_reply_turn(ImRouterState state, InboundMessage message) {
  const std::string provider(state.provider->provider_name());
  const std::string chat_id = message.conversation_id;
  std::optional<OutgoingReply> sent;
  std::optional<ImError> failure;
  try {
    sent = co_await reply_once(state, message);
  } catch (const ImError& e) {
    failure = e;
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    failure = ImError::transport(e.what());
  }
  if (sent) {
    log::info(kRouterLogTarget, "im reply sent",
              {{"provider", provider}, {"chat_id", chat_id}, {"len", sent->text.size()}});
  } else {
    log::warn(kRouterLogTarget, "im reply failed",
              {{"provider", provider}, {"err", failure->debug()}, {"chat_id", chat_id}});
  }
}

}  // namespace kestrune::im_gateway
