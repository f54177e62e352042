/*
 * Checks the conversions that turn a loosely typed ConfigValue into a field's type: unsigned
 * integers of several widths, booleans, text, optional text and JSON. Each refusal is compared
 * against the exact error text. That text names the value, the expected type and the dotted key
 * path, plus the value's origin when it carries one. Further tests pin how key paths render in
 * errors, the hiding of values under secret-looking paths, and how merge_into and set_path combine
 * value trees.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/config_value.h"
#include "settings/test_support.h"

using namespace kestrune::settings;
using kestrune::settings::testing::error_of;

namespace {

// Shared key path for the conversion tests; every expected message below ends with its dotted form
// server.port.
const KeyPath kPort = KeyPath().key("server").key("port");
// A value built with this origin adds "in the environment" to its error text; a value without an
// origin adds nothing, as the two to_u16 refusals below show.
const Origin kEnv = Origin::environment();

// Shorthand for a text value with no origin, so the messages it produces end at the key path.
ConfigValue text(const char* s) { return ConfigValue::text(s); }

}  // namespace

TEST(ConvertUnsigned, AcceptedValues) {
  struct Case {
    ConfigValue v;
    uint64_t expected;
  } cases[] = {
      {ConfigValue::integer(45), 45},
      {text("45"), 45},
      {text("+45"), 45},
      {text("18446744073709551615"), UINT64_MAX},
      {text("yes"), 1},
      {text("ON"), 1},
      {text("True"), 1},
      {text("OFF"), 0},
      {text("no"), 0},
      {ConfigValue::boolean(true), 1},
      {ConfigValue::boolean(false), 0},
      {ConfigValue::floating(12.5), 13},
      {ConfigValue::floating(8080.5), 8081},
      {ConfigValue::floating(-0.4), 0},
      {ConfigValue::floating(-7.0), 0},
      {ConfigValue::floating(1e30), UINT64_MAX},
      {ConfigValue::floating(std::nan("")), 0},
      {ConfigValue::unsigned_integer(UINT64_MAX), UINT64_MAX},
  };
  // Floats are rounded to the nearest integer (12.5 to 13, 8080.5 to 8081) and clamped into range
  // instead of refused: -7.0 gives 0, 1e30 gives UINT64_MAX and NaN gives 0. The words yes, on and
  // true give 1 in any letter case. describe() labels a failing case, since cases have no names.
  for (const auto& c : cases) EXPECT_EQ(to_u64(c.v, kPort), c.expected) << c.v.describe();
}

TEST(ConvertUnsigned, RefusedValuesNameWhatWasExpected) {
  struct Case {
    ConfigValue v;
    const char* message;
  } cases[] = {
      {text("45s"), "invalid type: string \"45s\", expected an integer for key `server.port`"},
      {text("0x2D"), "invalid type: string \"0x2D\", expected an integer for key `server.port`"},
      {text("4.5"), "invalid type: string \"4.5\", expected an integer for key `server.port`"},
      {text(" 45"), "invalid type: string \" 45\", expected an integer for key `server.port`"},
      {text("-1"), "invalid type: string \"-1\", expected an integer for key `server.port`"},
      {text(""), "invalid type: string \"\", expected an integer for key `server.port`"},
      {text("+"), "invalid type: string \"+\", expected an integer for key `server.port`"},
      {text("18446744073709551616"),
       "invalid type: string \"18446744073709551616\", expected an integer for key `server.port`"},
      {ConfigValue::integer(-1), "invalid type: integer `-1`, expected an unsigned 64 bit or less integer for key `server.port`"},
      {ConfigValue::unsigned_integer(static_cast<UInt128>(UINT64_MAX) + 1),
       "invalid type: integer `18446744073709551616`, expected an unsigned 64 bit or less integer for key `server.port`"},
      {ConfigValue::null(), "invalid type: unit value, expected an integer for key `server.port`"},
      {ConfigValue::table(), "invalid type: map, expected an integer for key `server.port`"},
      {ConfigValue::list(), "invalid type: sequence, expected an integer for key `server.port`"},
  };
  // error_of yields the text of what the lambda throws. Text must be plain decimal digits with at
  // most a leading plus, so whitespace, hex, fractions, a minus, a lone plus and 2^64 all fail
  // with the same type error. Integer values that are negative or wider than 64 bits get the
  // separate unsigned 64 bit message instead.
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { to_u64(c.v, kPort); }), c.message);
}

TEST(ConvertUnsigned, NarrowFieldsRefuseOutOfRangeAsInvalidValue) {
  EXPECT_EQ(to_u16(text("65535"), kPort), 65535);
  EXPECT_EQ(to_u16(text("0"), kPort), 0);
  // Text is parsed before the range check, so the string "70000" is reported as integer 70000, and
  // as an invalid value rather than an invalid type.
  EXPECT_EQ(error_of([] { to_u16(ConfigValue::text("70000", kEnv), kPort); }),
            "invalid value: integer `70000`, expected an unsigned 16 bit integer for key `server.port` in the environment");
  EXPECT_EQ(error_of([] { to_u16(ConfigValue::integer(65536), kPort); }),
            "invalid value: integer `65536`, expected an unsigned 16 bit integer for key `server.port`");
  const KeyPath max_conn = KeyPath().key("database").key("max_connections");
  // 4294967295 is 2^32-1, the largest u32, and 4294967296 is one past it.
  EXPECT_EQ(to_u32(ConfigValue::integer(4294967295), max_conn), 4294967295u);
  EXPECT_EQ(error_of([&] { to_u32(ConfigValue::integer(4294967296), max_conn); }),
            "invalid value: integer `4294967296`, expected an unsigned 32 bit integer for key "
            "`database.max_connections`");
  // The error kind tells a caller which of the two it was.
  try {
    to_u16(ConfigValue::integer(65536), kPort);
    FAIL();
  } catch (const ConfigError& e) {
    // The kind tells a right-typed but out-of-range value (InvalidValue) apart from a wrong type,
    // and key_path() gives the same dotted text the message uses.
    EXPECT_EQ(e.kind(), ConfigError::Kind::InvalidValue);
    EXPECT_EQ(e.key_path(), "server.port");
  }
}

TEST(ConvertBoolean, WordsNumbersAndRefusals) {
  const KeyPath p = KeyPath().key("scheduler").key("enabled");
  // Words compare without regard to case, as "yEs" shows, and the digit strings "1" and "0" count
  // as words too.
  for (const char* t : {"Yes", "ON", "1", "true", "TRUE", "yEs"}) EXPECT_TRUE(to_boolean(text(t), p)) << t;
  for (const char* t : {"no", "Off", "0", "FALSE", "false"}) EXPECT_FALSE(to_boolean(text(t), p)) << t;
  // Numbers convert by comparison with zero: any nonzero integer, including -1, and any nonzero
  // float, including 0.5, is true.
  EXPECT_TRUE(to_boolean(ConfigValue::integer(2), p));
  EXPECT_TRUE(to_boolean(ConfigValue::integer(-1), p));
  EXPECT_FALSE(to_boolean(ConfigValue::integer(0), p));
  EXPECT_TRUE(to_boolean(ConfigValue::floating(0.5), p));
  EXPECT_FALSE(to_boolean(ConfigValue::floating(0.0), p));
  // Only whole words are accepted: a leading space, a trailing digit or the single letter y makes
  // the value a type error, and the message quotes the text with debug_quote.
  for (const char* t : {"maybe", "true1", "", " yes", "y"}) {
    EXPECT_EQ(error_of([&] { to_boolean(text(t), p); }),
              "invalid type: string " + kestrune::types::debug_quote(t) +
                  ", expected a boolean for key `scheduler.enabled`");
  }
  EXPECT_EQ(error_of([&] { to_boolean(ConfigValue::null(), p); }),
            "invalid type: unit value, expected a boolean for key `scheduler.enabled`");
}

TEST(ConvertText, ScalarsBecomeTextContainersAreRefused) {
  const KeyPath p = KeyPath().key("server").key("host");
  EXPECT_EQ(to_text(ConfigValue::integer(8080), p), "8080");
  EXPECT_EQ(to_text(ConfigValue::integer(-3), p), "-3");
  EXPECT_EQ(to_text(ConfigValue::boolean(false), p), "false");
  EXPECT_EQ(to_text(ConfigValue::floating(2.5), p), "2.5");
  // Floats print without a trailing ".0" or an exponent, so 2.0 becomes "2" and 1e20 prints all 21
  // digits.
  EXPECT_EQ(to_text(ConfigValue::floating(2.0), p), "2");
  EXPECT_EQ(to_text(ConfigValue::floating(1e20), p), "100000000000000000000");
  EXPECT_EQ(to_text(text(""), p), "");
  EXPECT_EQ(error_of([&] { to_text(ConfigValue::table(), p); }),
            "invalid type: map, expected a string for key `server.host`");
  EXPECT_EQ(error_of([&] { to_text(ConfigValue::null(), p); }),
            "invalid type: unit value, expected a string for key `server.host`");

  // Only null maps to an absent value; empty text stays a present empty string, and containers are
  // still refused.
  EXPECT_FALSE(to_optional_text(ConfigValue::null(), p).has_value());
  EXPECT_EQ(to_optional_text(text(""), p), std::optional<std::string>(""));
  EXPECT_EQ(error_of([&] { to_optional_text(ConfigValue::list(), p); }),
            "invalid type: sequence, expected a string for key `server.host`");
}

TEST(ConvertJson, FreeFormValues) {
  const KeyPath p = KeyPath().key("scheduler").key("sinks").key("feishu");
  ConfigValue::Table t;
  t.emplace("url", text("https://example.invalid/hook"));
  t.emplace("retries", ConfigValue::integer(3));
  // Infinity has no JSON form; the expected object shows it as null under "ratio".
  t.emplace("ratio", ConfigValue::floating(std::numeric_limits<double>::infinity()));
  t.emplace("tags", ConfigValue::list({text("a"), ConfigValue::null(), ConfigValue::boolean(true)}));
  auto j = to_json(ConfigValue::table(std::move(t)), p);
  EXPECT_EQ(j, kestrune::types::parse_json(
                   R"({"ratio":null,"retries":3,"tags":["a",null,true],"url":"https://example.invalid/hook"})"));

  ConfigValue::Table big;
  // -(2^64-1) fits the 128-bit integer but not a JSON number, and the error appends the table key
  // n to the path, naming the exact leaf that failed.
  big.emplace("n", ConfigValue::integer(-static_cast<Int128>(UINT64_MAX)));
  EXPECT_EQ(error_of([&] { to_json(ConfigValue::table(std::move(big)), p); }),
            "JSON number out of range for key `scheduler.sinks.feishu.n`");
}

TEST(ConfigErrorText, MissingFieldQuotesAndEscapesThePath) {
  EXPECT_EQ(ConfigError::not_found(KeyPath().key("server")).what(), std::string("missing configuration field \"server\""));
  // Inside the quoted path, each double quote and backslash from a key gets a backslash before it;
  // keys are joined with dots.
  EXPECT_EQ(ConfigError::not_found(KeyPath().key("a\"b").key("c\\d")).what(),
            std::string("missing configuration field \"a\\\"b.c\\\\d\""));
  // List indices render in brackets right after their key, with no dot before them.
  EXPECT_EQ(KeyPath().key("scheduler").key("file_watch").key("routes").index(0).key("path").text(),
            "scheduler.file_watch.routes[0].path");
}

TEST(ConfigErrorText, SecretValuesNeverAppear) {
  // Where a value may be a secret, errors name its kind only.
  struct Case {
    KeyPath path;
    bool secret;
  } cases[] = {
      {KeyPath().key("auth"), true},
      {KeyPath().key("auth").key("password"), true},
      {KeyPath().key("audit").key("hmac_key"), true},
      {KeyPath().key("scheduler").key("sinks").key("telegram").key("bot"), true},
      {KeyPath().key("at_rest_key"), true},
      {KeyPath().key("llm").key("api_token"), true},
      {KeyPath().key("x").key("Client_Secret"), true},
      {KeyPath(), true},
      {KeyPath().key("server").key("port"), false},
      {KeyPath().key("agent").key("hotl").key("expiry").key("tool_call"), false},
      {KeyPath().key("scheduler").key("tick_interval_secs"), false},
  };
  // The table fixes which paths count as secret: the empty path does, letter case is ignored
  // (Client_Secret), and the bare auth section does too. For each path, a failing boolean
  // conversion must leave out the test value exactly when the path is secret, showing "string
  // (value hidden)" instead.
  for (const auto& c : cases) {
    EXPECT_EQ(c.path.holds_secret(), c.secret) << c.path.text();
    const std::string msg = error_of([&] { to_boolean(text("hunter2-value"), c.path); });
    EXPECT_EQ(msg.find("hunter2") == std::string::npos, c.secret) << msg;
    if (c.secret) {
      EXPECT_NE(msg.find("string (value hidden)"), std::string::npos) << msg;
    }
  }
  const KeyPath pw = KeyPath().key("auth").key("password");
  // Hiding covers range errors too: 123456 is out of range for u16, and the number must not reach
  // the message.
  EXPECT_EQ(error_of([&] { to_u16(ConfigValue::integer(123456), pw); }).find("123456"), std::string::npos);
}

TEST(ConfigValueTree, MergeIsDeepForTablesAndReplacesEverythingElse) {
  auto base = kestrune::settings::testing::tree(
      R"({"server":{"host":"a","port":1},"routes":[1,2],"sinks":{"email":null},"x":"text"})");
  auto overlay = kestrune::settings::testing::tree(
      R"({"server":{"port":2},"routes":[3],"sinks":{"email":{"to":"ops"}},"x":{"y":1},"new":{}})");
  // Tables merge key by key and recursively, so server.host survives while server.port is
  // overwritten. Any other overlay value replaces the base outright: the routes list becomes [3]
  // rather than growing, null and text give way to tables, and new keys are added.
  merge_into(base, std::move(overlay));
  EXPECT_EQ(base, kestrune::settings::testing::tree(
                      R"({"server":{"host":"a","port":2},"routes":[3],"sinks":{"email":{"to":"ops"}},"x":{"y":1},"new":{}})"));

  ConfigValue root = kestrune::settings::testing::tree(R"({"a":"text","b":null})");
  // set_path creates the tables it needs along the way and replaces a text or null value that
  // stands where a table must go.
  set_path(root, {"a", "deep", "key"}, text("v"));
  set_path(root, {"b", "c"}, text("w"));
  EXPECT_EQ(root, kestrune::settings::testing::tree(R"({"a":{"deep":{"key":"v"}},"b":{"c":"w"}})"));
}
