/*
 * Runs the `mcp` subcommands against the local SQLite store. run_mcp_command loads the settings,
 * opens and migrates the store, then registers, lists or removes server rows. Registration without
 * OAuth validates the options and inserts a row directly. With --auth=oauth2-pkce it binds a
 * loopback listener on a port the system picks and prints an authorization URL. It then serves one
 * browser callback, checks its state and exchanges the code through the oauth_pkce functions; only
 * then does it insert the row and store the token bundle. The acceptor is shared by
 * run_mcp_oauth_login and await_oauth_callback, and it is closed once the wait ends.
 */
#include "cli/mcp_command.h"

#include <array>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/tool_source.h"
#include "async/race.h"
#include "cli/oauth_pkce.h"
#include "cli/settings_loading.h"
#include "cli/text_input.h"
#include "core/in_context.h"
#include "http/url.h"
#include "mcp/oauth_token_store.h"
#include "storage/db.h"
#include "storage/migrate.h"
#include "term/table.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/kinds.h"
#include "types/utf8.h"

namespace kestrune::cli {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using McpCmd = McpCommand;

// Body sent to the browser after a callback parses; its byte size becomes the Content-Length
// header.
constexpr std::string_view kConsentPage =
    "<html><body><h2>kestrune: OAuth consent recorded.</h2><p>You can close this window and return to the "
    "terminal.</p></body></html>";
// Only one read of at most this many bytes is made, so the request line must arrive within that
// first read.
constexpr size_t kCallbackReadSize = 8192;

// Drops empty strings and keeps the order of the rest, e.g. {"a", "", "b"} becomes {"a", "b"}. It
// is applied to args, env keys and scopes.
std::vector<std::string> without_empty(std::vector<std::string> items) {
  std::erase_if(items, [](const std::string& s) { return s.empty(); });
  return items;
}

std::string unknown_transport(std::string_view transport) {
  return fmt::format("unknown transport '{}': expected 'stdio', 'sse', or 'http'", transport);
}

// Builds a new enabled row with a fresh id, and created_at and updated_at share one timestamp.
// Callers pass a transport they have already parsed.
storage::McpServerRecord new_record(const McpCmd::Register& reg, types::McpTransport transport) {
  storage::McpServerRecord row;
  row.id = types::new_mcp_server_id();
  row.name = reg.name;
  row.version = reg.version;
  row.transport = transport;
  row.command = reg.command;
  row.args = reg.args;
  row.env_keys = reg.env_keys;
  row.endpoint = reg.endpoint;
  row.enabled = true;
  row.created_at = types::Timestamp::now();
  row.updated_at = row.created_at;
  return row;
}

struct OAuthCallback {
  std::string code;
  std::string state;
};

// Percent-decoding with "+" for a blank.
std::string form_decode(std::string_view text) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return types::lossy_utf8(out);
}

// The code and state of one request's first read; throws the parse
// failures.
OAuthCallback parse_callback_request(std::string_view bytes) {
  std::string text = types::lossy_utf8(bytes);
  std::string_view line = text;
  // Only the first line is used, and a trailing CR is dropped so both CRLF and LF endings work.
  if (size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> words;
  size_t i = 0;
  // Splits on runs of spaces and tabs, so "GET  /callback?x HTTP/1.1" still yields three words;
  // the second is the target.
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.empty()) throw types::Error("empty request line");
  if (words.size() < 2) throw types::Error("missing request target");
  std::string target(words[1]);
  // An origin-form target such as "/callback?code=a" gets a loopback prefix only so parse_url
  // accepts it; the host is not checked afterwards.
  std::string absolute = target.starts_with('/') ? "http://127.0.0.1" + target : target;
  std::string parse_error;
  std::optional<http::UrlParts> url = http::parse_url(absolute, &parse_error);
  if (!url) throw types::Error(fmt::format("malformed target {}: {}", types::debug_quote(target), parse_error));
  // The suffix test accepts any path ending in /callback, e.g. /oauth/callback as well as
  // /callback.
  if (!url->path.ends_with("/callback")) {
    throw types::Error(fmt::format("unexpected callback path {}; want /callback", types::debug_quote(url->path)));
  }
  std::optional<std::string> code, state;
  std::string_view query = url->query;
  // Each &-separated piece is split at its first '=', and a piece without one gives an empty
  // value. A repeated key keeps its later value. Example: "code=ab%2Bc&state=x&code=d" yields code
  // "d" and state "x".
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (key == "code") code = std::move(value);
    if (key == "state") state = std::move(value);
  }
  if (!code) throw types::Error("callback missing `code` param");
  if (!state) throw types::Error("callback missing `state` param");
  return {std::move(*code), std::move(*state)};
}

// Rethrows a socket error as a ContextError whose message is the step plus the system's reason.
[[noreturn]] void fail_io(std::string context, const boost::system::system_error& e) {
  throw types::ContextError(std::move(context), std::make_exception_ptr(types::Error(e.code().message())));
}

// Serves exactly one request on `acceptor`: the consent page for a
// callback that carries a code and a state, nothing for anything else.
async::Task<OAuthCallback> await_oauth_callback(tcp::acceptor& acceptor) {
  tcp::socket socket(acceptor.get_executor());
  try {
    co_await acceptor.async_accept(socket, net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    fail_io("accept callback connection", e);
  }
  std::array<char, kCallbackReadSize> buffer{};
  size_t n = 0;
  try {
    n = co_await socket.async_read_some(net::buffer(buffer), net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    fail_io("read callback request", e);
  }
  // A parse failure throws here, before anything is written, so a malformed request gets no
  // response and the whole login fails.
  OAuthCallback callback = parse_callback_request(std::string_view(buffer.data(), n));
  // Connection: close and the exact Content-Length tell the browser the response is complete.
  std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      kConsentPage.size());
  try {
    co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    fail_io("write callback response headers", e);
  }
  try {
    co_await net::async_write(socket, net::buffer(kConsentPage.data(), kConsentPage.size()), net::use_awaitable);
  } catch (const boost::system::system_error& e) {
    fail_io("write callback response body", e);
  }
  boost::system::error_code ignored;
  // Only the send side is closed, and its error is ignored because the callback has already been
  // parsed.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return callback;
}

struct OAuthLogin {
  storage::McpServerRecord row;
  mcp::OAuthTokenBundle bundle;
};

async::Task<OAuthLogin> run_mcp_oauth_login(storage::McpServerRepository& repo, mcp::OAuthTokenStore& tokens,
                                            tcp::acceptor& acceptor, std::string redirect_uri, McpCmd::Register reg,
                                            std::chrono::seconds limit, term::Console& console) {
  // The endpoint and the three OAuth settings are checked before a URL is printed or the listener
  // is awaited.
  if (!reg.endpoint || reg.endpoint->empty()) {
    throw types::Error("--endpoint is required for OAuth-authed MCP servers");
  }
  OAuthPkceConfig config{reg.auth_url.value_or(""), reg.token_url.value_or(""), reg.client_id.value_or(""),
                         std::move(redirect_uri), reg.scopes};
  if (is_blank(config.auth_url) || is_blank(config.token_url) || is_blank(config.client_id)) {
    throw types::Error("--auth-url, --token-url, --client-id are required for --auth=oauth2-pkce");
  }
  // The verifier stays in this function until the token exchange; the browser sees only its
  // challenge and the random state.
  PkcePair pkce = generate_pkce_pair();
  std::string state = generate_oauth_state();
  std::string url = build_authorization_url(config, state, pkce.challenge);
  console.err(fmt::format("Open this URL in a browser to consent:\n\n  {}\n\nWaiting for callback (timeout: {}s)...\n",
                          url, limit.count()));

  // The timer cancels the token only when it fires without error; timer.cancel() below makes the
  // handler run with an error, which leaves the token alone.
  async::CancellationToken expired;
  net::steady_timer timer(acceptor.get_executor(), limit);
  timer.async_wait([expired](boost::system::error_code ec) {
    if (!ec) expired.cancel();
  });
  // until_cancelled yields no value when the token is cancelled first, and that empty result
  // becomes the timeout error below.
  std::optional<OAuthCallback> callback = co_await async::until_cancelled(expired, await_oauth_callback(acceptor));
  timer.cancel();
  boost::system::error_code ignored;
  // The acceptor is closed after success and timeout alike, so no later connection is accepted.
  acceptor.close(ignored);
  if (!callback) throw types::Error(fmt::format("timed out waiting for OAuth callback after {}s", limit.count()));
  // A state different from the one put in the URL means the callback does not answer this request,
  // so its code is never exchanged.
  if (callback->state != state) {
    throw types::Error(fmt::format("state mismatch in OAuth callback: expected {}, got {}", state, callback->state));
  }

  std::shared_ptr<const http::Client> client;
  try {
    client = build_oauth_http_client();
  } catch (const std::exception& e) {
    throw types::Error(fmt::format("build oauth http client: {}", e.what()));
  }
  std::optional<mcp::OAuthTokenBundle> bundle;
  std::string failure;
  try {
    // Only agent::McpError is caught and reworded; other exceptions pass through unchanged.
    bundle = co_await exchange_authorization_code(*client, config, std::move(callback->code), pkce.verifier);
  } catch (const agent::McpError& e) {
    failure = e.what();
  }
  if (!bundle) throw types::Error(fmt::format("exchange code: {}", failure));

  // The transport is parsed only after consent and token exchange, so on this path an unknown
  // --transport fails after the browser step.
  std::optional<types::McpTransport> transport = types::parse_mcp_transport(reg.transport);
  if (!transport) throw types::Error(unknown_transport(reg.transport));
  storage::McpServerRecord row = new_record(reg, *transport);
  try {
    co_await repo.insert_mcp_server(row);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // failure is still empty at this point because a failed exchange has already thrown.
  if (!failure.empty()) throw types::Error(fmt::format("create mcp_server row: {}", failure));
  try {
    // Tokens are keyed by the new row's id, so the row must be inserted first.
    co_await tokens.put(row.id, *bundle);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw types::Error(fmt::format("persist token bundle: {}", failure));
  co_return OAuthLogin{std::move(row), std::move(*bundle)};
}

async::Task<void> register_server(storage::McpServerRepository& repo, McpCmd::Register reg,
                                  const McpCommandOptions& options, term::Console& console) {
  reg.args = without_empty(std::move(reg.args));
  reg.env_keys = without_empty(std::move(reg.env_keys));
  reg.scopes = without_empty(std::move(reg.scopes));
  // An absent --auth counts as none; any value other than "oauth2-pkce" or "none" is an error.
  bool oauth = false;
  if (reg.auth && *reg.auth == "oauth2-pkce") {
    oauth = true;
  } else if (reg.auth && *reg.auth != "none") {
    throw types::Error(
        fmt::format("unknown --auth value {}: expected 'oauth2-pkce' or 'none'", types::debug_quote(*reg.auth)));
  }
  if (!oauth) {
    if (is_blank(reg.name)) throw types::Error("--name must not be empty");
    if (is_blank(reg.version)) throw types::Error("--version must not be empty");
    std::optional<types::McpTransport> transport = types::parse_mcp_transport(reg.transport);
    if (!transport) throw types::Error(unknown_transport(reg.transport));
    // The stdio transport needs a command, and every other transport needs an endpoint.
    if (*transport == types::McpTransport::Stdio) {
      if (!reg.command || reg.command->empty()) throw types::Error("--command is required for transport=stdio");
    } else if (!reg.endpoint || reg.endpoint->empty()) {
      throw types::Error(fmt::format("--endpoint is required for transport={}", types::to_string(*transport)));
    }
    storage::McpServerRecord row = new_record(reg, *transport);
    // The line is formatted before row is moved into the insert, which would otherwise leave its
    // fields unusable.
    std::string line = fmt::format("registered {} ({}@{})\n", row.id, row.name, row.version);
    co_await repo.insert_mcp_server(std::move(row));
    console.out(line);
    co_return;
  }

  auto ex = co_await net::this_coro::executor;
  tcp::acceptor acceptor(ex);
  try {
    // Port 0 lets the system choose a free port, which is read back into redirect_uri. The token
    // exchange sends that same URI again.
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
  } catch (const boost::system::system_error& e) {
    fail_io("bind callback listener", e);
  }
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", acceptor.local_endpoint().port());
  // The token bundle goes into a store created for this call alone.
  auto tokens = mcp::new_in_memory_oauth_token_store();
  OAuthLogin login = co_await run_mcp_oauth_login(repo, *tokens, acceptor, std::move(redirect_uri), std::move(reg),
                                                  options.callback_timeout, console);
  console.out(fmt::format("registered {} ({}@{})\noauth: access_token expires {}\n", login.row.id, login.row.name,
                          login.row.version, format_utc_expiry(*login.bundle.expires_at)));
}

}  // namespace

// Reworks the RFC 3339 text: the 'T' becomes a space and a trailing 'Z' is replaced by " UTC".
std::string format_utc_expiry(const types::Timestamp& t) {
  std::string text = types::format_rfc3339(t, types::FractionDigits::Auto);
  if (size_t at = text.find('T'); at != std::string::npos) text[at] = ' ';
  if (text.ends_with('Z')) text.pop_back();
  return text + " UTC";
}

std::string render_mcp_server_table(std::span<const storage::McpServerRecord> rows) {
  // Column widths passed to table_line in header order; the last column gets width 0.
  constexpr std::array<size_t, 5> kWidths{38, 10, 16, 8, 0};
  std::array<std::string, 5> header{"ID", "TRANSPORT", "NAME", "VERSION", "ENABLED"};
  std::string out = term::table_line(kWidths, header);
  for (const auto& row : rows) {
    std::array<std::string, 5> cells{row.id, std::string(types::to_string(row.transport)), row.name, row.version,
                                     row.enabled ? "true" : "false"};
    out += term::table_line(kWidths, cells);
  }
  return out;
}

async::Task<void> run_mcp_command(McpCommand command, std::optional<std::string> config_path, term::Console& console,
                                  McpCommandOptions options) {
  // Every subcommand loads the settings, opens the store and applies migrations before using the
  // repository.
  settings::Settings settings = load_cli_settings(config_path);
  storage::StorePool pool = co_await core::in_context(
      "open SQLite store", storage::open_store(settings.database.url, settings.database.max_connections));
  co_await core::in_context("apply migrations", storage::run_migrations(pool));
  storage::SqliteMcpServerRepository repo(pool);
  if (auto* reg = std::get_if<McpCmd::Register>(&command.value)) {
    co_await register_server(repo, std::move(*reg), options, console);
  } else if (std::holds_alternative<McpCmd::List>(command.value)) {
    std::vector<storage::McpServerRecord> rows = co_await repo.list_mcp_servers();
    console.out(render_mcp_server_table(rows));
  } else {
    // Any value that is neither Register nor List is taken as Remove.
    auto& remove = std::get<McpCmd::Remove>(command.value);
    if (is_blank(remove.id)) throw types::Error("--id must not be empty");
    // A copy is moved into the delete so remove.id is still available for the printed line.
    std::string id = remove.id;
    co_await repo.delete_mcp_server(std::move(id));
    console.out(fmt::format("removed {}\n", remove.id));
  }
}

}  // namespace kestrune::cli
