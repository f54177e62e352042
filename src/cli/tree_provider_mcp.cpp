// `provider` and `mcp`: the two registries of the local store.
//
// `register` and `update` of `provider` declare the same ids with different
// kinds: on `register` the model lists are split at commas by the parser and
// the fallback order always has a value; on `update` every field but the id
// is optional and kept whole, so a field left out leaves the provider's
// value unchanged. Accepted words of --kind, --transport and --auth, and the
// "required for ..." rules of the help texts, are checked by the commands.
#include "cli/commands.h"

namespace kestrune::cli {

namespace {

Command provider_register() {
  Command c("register");
  c.about(
      "Register a new provider. Give the key with `--api-key-env` (names an env var; key stays "
      "out of the DB) or `--api-key-stdin` (key read from stdin and stored in the local DB — for "
      "headless/pip installs with no web UI)");
  c.arg(Arg::option("name").required());
  c.arg(Arg::option("kind").required().help(
      "One of: `ollama`, `openai_compat`, `anthropic`, `gemini`, `bedrock`, `azure_openai`, "
      "`mistral`, `groq`, `minimax`"));
  c.arg(Arg::option("endpoint").required());
  c.arg(Arg::list("models").delimiter(',').help("Comma-separated list of supported model names"));
  c.arg(Arg::list("default_for").delimiter(',').default_value("").help(
      "Comma-separated list of models this provider should be the default for (within its scope)"));
  c.arg(Arg::option("fallback_order").type(ValueType::I32).default_value(rendered_default<100>()));
  c.arg(Arg::option("api_key_env")
            .conflicts_with("api_key_stdin")
            .help("Name of the env var holding the API key"));
  c.arg(Arg::flag("api_key_stdin")
            .conflicts_with("api_key_env")
            .help(
                "Read the API key from stdin and store it in the local DB (never "
                "argv/shell-history). Use for headless / pip installs"));
  return c;
}

Command provider_update() {
  Command c("update");
  c.about(
      "Update mutable fields of an existing provider, matched by `--id`. Only the flags you pass "
      "are changed. Use `--api-key-stdin` to (re)set the key");
  c.arg(Arg::option("id").required());
  c.arg(Arg::option("endpoint"));
  c.arg(Arg::option("models").help("Comma-separated; replaces the model list when given"));
  c.arg(Arg::option("default_for").help(
      "Comma-separated; replaces the default-for list (empty string clears it, making the "
      "provider opt-in / non-default)"));
  c.arg(Arg::option("fallback_order").type(ValueType::I32));
  c.arg(Arg::option("api_key_env").conflicts_with("api_key_stdin"));
  c.arg(Arg::flag("api_key_stdin")
            .conflicts_with("api_key_env")
            .help("Read a new API key from stdin and store it in the local DB"));
  return c;
}

Command mcp_register() {
  Command c("register");
  c.about("Register a new MCP server");
  c.arg(Arg::option("name").required());
  // The version recorded for the server; unrelated to the program's own
  // version flag, which only the root has.
  c.arg(Arg::option("version").default_value("1.0.0"));
  c.arg(Arg::option("transport").required().help("One of: `stdio`, `sse`, `http`"));
  c.arg(Arg::option("command").help("Command to spawn (required for transport=stdio)"));
  c.arg(Arg::list("args").delimiter(',').default_value("").help(
      "Comma-separated args to pass to the command"));
  c.arg(Arg::list("env_keys").delimiter(',').default_value("").help(
      "Comma-separated env-var NAMES the server needs. Values are resolved at spawn time — never "
      "stored"));
  c.arg(Arg::option("endpoint").help("Endpoint URL (required for transport=sse|http)"));
  c.arg(Arg::option("auth").help(
      "Auth method. Currently only `oauth2-pkce` is recognised; omit for static or no-auth "
      "servers"));
  c.arg(Arg::option("auth_url").help("OAuth `/authorize` endpoint (required for `--auth=oauth2-pkce`)"));
  c.arg(Arg::option("token_url").help("OAuth `/token` endpoint (required for `--auth=oauth2-pkce`)"));
  c.arg(Arg::option("client_id").help("OAuth client id (required for `--auth=oauth2-pkce`)"));
  c.arg(Arg::list("scopes").delimiter(',').default_value("").help("Comma-separated OAuth scopes"));
  return c;
}

Command remove_by_id(std::string about) {
  Command c("remove");
  c.about(std::move(about));
  c.arg(Arg::option("id").required());
  return c;
}

}  // namespace

Command provider_command() {
  Command list("list");
  list.about("List providers");

  Command c("provider");
  c.subcommand(provider_register())
      .subcommand(provider_update())
      .subcommand(std::move(list))
      .subcommand(remove_by_id("Remove a provider by id"))
      .subcommand_required()
      .about("Administer the LLM provider registry (`SQLite`-backed)");
  return c;
}

Command mcp_command() {
  Command list("list");
  list.about("List MCP servers");

  Command c("mcp");
  c.subcommand(mcp_register())
      .subcommand(std::move(list))
      .subcommand(remove_by_id("Remove an MCP server by id"))
      .subcommand_required()
      .about("Administer the MCP server registry (`SQLite`-backed)");
  return c;
}

}  // namespace kestrune::cli
