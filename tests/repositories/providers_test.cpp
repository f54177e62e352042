// The provider registry on a real store, and the sealing of its API keys:
// stored forms, ordering, damaged rows, the key ring with rotation, an
// independent AES-GCM implementation opening what the store wrote, the
// start-up pass, and keys kept out of logs and errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "repositories/store_and_log_capture.h"
#include "storage/repositories/provider_keys.h"
#include "storage/repositories/providers.h"
#include "storage/repositories/timestamps.h"

namespace providers_test {

using namespace kestrune;
using namespace kestrune::storage;
using storage::testing::log_capture::LogCapture;
using storage::testing::log_capture::MigratedStore;
using storage::testing::log_capture::run_async;
using storage::testing::log_capture::ScopedEnv;

namespace {

constexpr std::string_view kE1 = "is encrypted at rest but KESTRUNE_AT_REST_KEY is not configured";
constexpr std::string_view kE2 = "failed to decrypt llm provider api_key at rest";
constexpr std::string_view kE3 = "encrypted pre-existing cleartext llm provider api keys at rest";

types::AtRestKey key_of(uint8_t fill) {
  types::AtRestKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(fill + i);
  return k;
}
const types::KeyRing kRingA(key_of(0x10));
const types::KeyRing kRingB(key_of(0x60));
const types::KeyRing kRingBPrevA(key_of(0x60), key_of(0x10));

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::string hex(const types::AtRestKey& k) {
  std::string out;
  for (auto b : k) out += fmt::format("{:02x}", b);
  return out;
}

types::Timestamp at(int second, uint32_t nanos = 0) {
  return *types::Timestamp::from_civil(2025, 3, 1, 9, 30, second, nanos);
}

LlmProviderRecord provider(std::string id, std::string name, int32_t order = 500) {
  LlmProviderRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.kind = types::ProviderKind::OpenaiCompat;
  r.endpoint = "https://llm.example/v1";
  r.models = {"qwen2.5-coder", "llama3.2"};
  r.fallback_order = order;
  r.created_at = at(0, 250'000'000);
  r.updated_at = at(1);
  return r;
}

class ProviderStore : public ::testing::Test {
 protected:
  MigratedStore store;

  std::shared_ptr<SqliteLlmProviderRepository> repo(std::optional<types::KeyRing> ring) {
    return std::make_shared<SqliteLlmProviderRepository>(store.pool, std::move(ring));
  }
  static void insert(LlmProviderRepository& r, LlmProviderRecord rec) {
    run_async(r.insert_llm_provider(std::move(rec)));
  }
  static void update(LlmProviderRepository& r, LlmProviderRecord rec) {
    run_async(r.update_llm_provider(std::move(rec)));
  }
  static std::optional<LlmProviderRecord> get(LlmProviderRepository& r, std::string id) {
    return run_async(r.get_llm_provider(std::move(id)));
  }
  static std::vector<LlmProviderRecord> list(LlmProviderRepository& r) { return run_async(r.list_llm_providers()); }

  std::string stored_key(const std::string& id) const {
    return store.text("SELECT api_key FROM llm_providers WHERE id = '" + id + "'");
  }
  void set_stored_key(const std::string& id, const std::string& text) const {
    store.pool.run_blocking([&](Connection& c) {
      c.prepare("UPDATE llm_providers SET api_key = ? WHERE id = ?").bind_all(text, id).execute();
    });
  }
};

StorageError storage_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    return e;
  }
  ADD_FAILURE() << "no StorageError";
  return StorageError::unsupported("none");
}

// ---------------------------------------------------------------------------
// The registry

TEST_F(ProviderStore, RecordsRoundTripInTheirStoredForms) {
  auto r = repo(std::nullopt);
  auto rec = provider("prov_1", "Mine");
  rec.kind = types::ProviderKind::Minimax;
  rec.api_key_env = "MINE_API_KEY";
  rec.cost_per_1k_input_usd = 0.15;
  rec.cost_per_1k_output_usd = 0.6;
  insert(*r, rec);

  EXPECT_EQ(get(*r, "prov_1"), rec);
  EXPECT_EQ(store.text("SELECT models || ' ' || default_for_models || ' ' || quote(verified_models) || ' ' || "
                       "kind || ' ' || created_at || ' ' || updated_at || ' ' || quote(api_key) "
                       "FROM llm_providers WHERE id = 'prov_1'"),
            "[\"qwen2.5-coder\",\"llama3.2\"] [] NULL minimax 2025-03-01T09:30:00.250+00:00 "
            "2025-03-01T09:30:01+00:00 NULL");
  EXPECT_FALSE(get(*r, "prov_none"));
  run_async(r->delete_llm_provider("prov_none"));
  run_async(r->delete_llm_provider("prov_1"));
  EXPECT_FALSE(get(*r, "prov_1"));
}

TEST_F(ProviderStore, ListsByFallbackOrderThenCreatedAt) {
  auto r = repo(std::nullopt);
  auto late = provider("prov_late", "late", 15);
  late.created_at = at(5);
  auto early = provider("prov_early", "early", 15);
  early.created_at = at(4);
  insert(*r, late);
  insert(*r, early);
  insert(*r, provider("prov_first", "first", 0));

  std::vector<std::string> ids;
  for (auto& p : list(*r)) ids.push_back(p.id);
  ASSERT_EQ(ids.size(), 15u);  // the twelve seeded rows and ours
  EXPECT_EQ(ids[0], "prov_first");
  EXPECT_EQ(ids[1], "ollama-local");
  EXPECT_EQ(ids[2], "openai-gpt-4o");
  EXPECT_EQ(ids[3], "prov_early");
  EXPECT_EQ(ids[4], "prov_late");
  EXPECT_EQ(ids[5], "openai-gpt-4o-mini");
}

TEST_F(ProviderStore, UpdateWritesAllButNameAndCreation) {
  auto r = repo(std::nullopt);
  insert(*r, provider("prov_1", "Mine"));
  auto changed = provider("prov_1", "Renamed", 7);
  changed.kind = types::ProviderKind::Groq;
  changed.endpoint = "https://other.example/v1";
  changed.models = {"a"};
  changed.default_for_models = {"a"};
  changed.verified_models = std::vector<std::string>{};
  changed.api_key_env = "OTHER";
  changed.api_key = "sk-new";
  changed.created_at = at(30);
  changed.updated_at = at(40, 1);
  changed.cost_per_1k_output_usd = 2.5;
  update(*r, changed);

  auto expected = changed;
  expected.name = "Mine";
  expected.created_at = at(0, 250'000'000);
  EXPECT_EQ(get(*r, "prov_1"), expected);
  EXPECT_EQ(stored_key("prov_1"), "sk-new");
  EXPECT_EQ(store.text("SELECT updated_at FROM llm_providers WHERE id = 'prov_1'"),
            "2025-03-01T09:30:40.000000001+00:00");

  EXPECT_EQ(storage_error_of([&] { update(*r, provider("prov_none", "x")); }).kind(), StorageError::Kind::NotFound);
  auto keyless = provider("prov_none", "x");
  keyless.api_key.reset();
  EXPECT_EQ(storage_error_of([&] { update(*r, keyless); }).kind(), StorageError::Kind::NotFound);
}

TEST_F(ProviderStore, VerifiedModelsDistinguishNeverProbedFromNothingAnswered) {
  auto r = repo(std::nullopt);
  insert(*r, provider("prov_1", "Mine"));
  EXPECT_FALSE(get(*r, "prov_1")->verified_models);

  auto before = types::Timestamp::now();
  run_async(r->set_verified_models("prov_1", {}));
  EXPECT_EQ(store.text("SELECT verified_models FROM llm_providers WHERE id = 'prov_1'"), "[]");
  auto got = get(*r, "prov_1");
  EXPECT_EQ(got->verified_models, std::vector<std::string>{});
  EXPECT_GE(got->updated_at.unix_seconds(), before.unix_seconds());

  run_async(r->set_verified_models("prov_1", {"llama3.2", "qwen2.5-coder"}));
  EXPECT_EQ(get(*r, "prov_1")->verified_models, (std::vector<std::string>{"llama3.2", "qwen2.5-coder"}));
  EXPECT_EQ(storage_error_of([&] { run_async(r->set_verified_models("prov_none", {"a"})); }).kind(),
            StorageError::Kind::NotFound);
}

TEST_F(ProviderStore, DuplicateIdOrNameNamesTheColumn) {
  auto r = repo(std::nullopt);
  insert(*r, provider("prov_1", "Mine"));
  auto by_name = storage_error_of([&] { insert(*r, provider("prov_2", "OpenAI GPT-4o")); });
  EXPECT_EQ(by_name.kind(), StorageError::Kind::DuplicateKey);
  EXPECT_NE(by_name.message().find("llm_providers.name"), std::string::npos) << by_name.what();
  auto by_id = storage_error_of([&] { insert(*r, provider("prov_1", "Other")); });
  EXPECT_EQ(by_id.kind(), StorageError::Kind::DuplicateKey);
  EXPECT_NE(by_id.message().find("llm_providers.id"), std::string::npos) << by_id.what();
  EXPECT_EQ(store.count("SELECT count(*) FROM llm_providers"), 13);
}

TEST_F(ProviderStore, DamagedRowsFailGetAndList) {
  struct Case {
    const char* what;
    const char* set;
    StorageError::Kind kind;
    const char* display;  // empty: not checked
  };
  const Case cases[] = {
      {"unknown kind", "kind = 'openai'", StorageError::Kind::InvalidArgument,
       "invalid argument: unknown provider kind in DB: openai"},
      {"models an object", "models = '{}'", StorageError::Kind::Serialization,
       "serialization error: invalid type: map, expected a sequence"},
      {"verified models holding a number", "verified_models = '[1]'", StorageError::Kind::Serialization, ""},
      {"models not JSON", "models = '['", StorageError::Kind::Database, ""},
      {"fallback order beyond 32 bits", "fallback_order = 5000000000", StorageError::Kind::Database, ""},
      {"created_at unreadable", "created_at = 'yesterday'", StorageError::Kind::Database, ""},
      {"cost as text", "cost_per_1k_input_usd = 'cheap'", StorageError::Kind::Database, ""},
  };
  auto r = repo(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_async(r->delete_llm_provider("prov_bad"));
    insert(*r, provider("prov_bad", "bad"));
    store.exec(std::string("UPDATE llm_providers SET ") + c.set + " WHERE id = 'prov_bad'");
    auto e = storage_error_of([&] { get(*r, "prov_bad"); });
    EXPECT_EQ(e.kind(), c.kind) << e.what();
    if (*c.display) {
      EXPECT_STREQ(e.what(), c.display);
    }
    EXPECT_EQ(storage_error_of([&] { list(*r); }).kind(), c.kind);
  }
}

// ---------------------------------------------------------------------------
// Keys at rest

TEST_F(ProviderStore, KeysAreSealedOnWriteAndOpenedOnRead) {
  auto r = repo(kRingA);
  auto rec = provider("prov_1", "one");
  rec.api_key = "sk-12345678x";  // 12 bytes
  insert(*r, rec);
  auto twin = provider("prov_2", "two");
  twin.api_key = rec.api_key;
  insert(*r, twin);

  auto sealed = stored_key("prov_1");
  EXPECT_TRUE(sealed.starts_with("ksenc1:")) << sealed;
  EXPECT_EQ(sealed.size(), 62u);  // 7 + base64url of 41 bytes
  EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 7),
            std::string::npos);
  EXPECT_NE(stored_key("prov_2"), sealed);

  EXPECT_EQ(get(*r, "prov_1")->api_key, "sk-12345678x");
  for (auto& p : list(*r)) {
    if (p.id == "prov_1" || p.id == "prov_2") {
      EXPECT_EQ(p.api_key, "sk-12345678x");
    }
  }
}

// An AES-GCM implementation other than ours opens what the store wrote, and
// the store opens what it sealed.
TEST_F(ProviderStore, IndependentAesGcmAgreesWithTheStoredEnvelope) {
  if (std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with the cryptography package is not available";
  }
  auto python = [](const std::string& script, const std::string& a, const std::string& b) {
    std::string cmd = "python3 -c '" + script + "' '" + a + "' '" + b + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
  };
  const std::string open_script =
      "import sys, base64\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key, text = bytes.fromhex(sys.argv[1]), sys.argv[2]\n"
      "assert text.startswith(\"ksenc1:\") and \"=\" not in text\n"
      "body = text[7:]\n"
      "raw = base64.urlsafe_b64decode(body + \"=\" * (-len(body) % 4))\n"
      "assert raw[0] == 1\n"
      "sys.stdout.buffer.write(AESGCM(key).decrypt(raw[1:13], raw[13:], None))\n";
  const std::string seal_script =
      "import sys, os, base64\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key, plain = bytes.fromhex(sys.argv[1]), sys.argv[2]\n"
      "nonce = os.urandom(12)\n"
      "raw = bytes([1]) + nonce + AESGCM(key).encrypt(nonce, plain.encode(), None)\n"
      "sys.stdout.write(\"ksenc1:\" + base64.urlsafe_b64encode(raw).decode().rstrip(\"=\"))\n";

  auto r = repo(kRingA);
  auto rec = provider("prov_1", "one");
  rec.api_key = "sk-ant-\u00e9t\u00e9-0123456789";
  insert(*r, rec);
  EXPECT_EQ(python(open_script, hex(kRingA.current()), stored_key("prov_1")), *rec.api_key);

  set_stored_key("prov_1", python(seal_script, hex(kRingA.current()), "sk-from-python"));
  EXPECT_EQ(get(*r, "prov_1")->api_key, "sk-from-python");
}

TEST_F(ProviderStore, RotationOpensKeysSealedUnderThePreviousKey) {
  auto rec = provider("prov_1", "one");
  rec.api_key = "sk-rotate-me";
  insert(*repo(kRingA), rec);
  auto sealed_a = stored_key("prov_1");

  LogCapture logs;
  auto only_b = repo(kRingB);
  EXPECT_FALSE(get(*only_b, "prov_1")->api_key);
  auto e2 = logs.matching(kE2);
  ASSERT_EQ(e2.size(), 1u);
  EXPECT_NE(e2[0].find("ERROR"), std::string::npos) << e2[0];
  EXPECT_NE(e2[0].find("Check KESTRUNE_AT_REST_KEY/_PREV."), std::string::npos) << e2[0];
  EXPECT_NE(e2[0].find("reason=\"ciphertext decryption failed against every available key\""), std::string::npos)
      << e2[0];

  auto rotated = repo(kRingBPrevA);
  auto got = get(*rotated, "prov_1");
  EXPECT_EQ(got->api_key, "sk-rotate-me");
  // The next write moves the row to the new key.
  update(*rotated, *got);
  EXPECT_NE(stored_key("prov_1"), sealed_a);
  EXPECT_EQ(get(*only_b, "prov_1")->api_key, "sk-rotate-me");
}

TEST_F(ProviderStore, WithoutARingKeysStayInClearAndSealedOnesReadAbsent) {
  auto plain = repo(std::nullopt);
  auto rec = provider("prov_1", "one");
  rec.api_key = "sk-clear";
  insert(*plain, rec);
  EXPECT_EQ(stored_key("prov_1"), "sk-clear");
  EXPECT_EQ(get(*plain, "prov_1")->api_key, "sk-clear");
  EXPECT_EQ(get(*repo(kRingA), "prov_1")->api_key, "sk-clear");

  auto sealed = provider("prov_2", "two");
  sealed.api_key = "sk-sealed";
  insert(*repo(kRingA), sealed);
  LogCapture logs;
  EXPECT_FALSE(get(*plain, "prov_2")->api_key);
  EXPECT_EQ(logs.matching(kE1).size(), 1u);
  logs.clear();
  list(*plain);
  EXPECT_EQ(logs.matching(kE1).size(), 1u);
}

TEST_F(ProviderStore, TextsThatAreNeverSealed) {
  auto r = repo(kRingA);
  struct Case {
    const char* id;
    std::optional<std::string> key;
    std::string stored;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"prov_absent", std::nullopt, "NULL", std::nullopt},
      {"prov_empty", std::string(), "", std::string()},
      // Entered in clear but shaped like an envelope: kept, and unreadable.
      {"prov_lookalike", std::string("ksenc1:not-really"), "ksenc1:not-really", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto rec = provider(c.id, c.id);
    rec.api_key = c.key;
    insert(*r, rec);
    EXPECT_EQ(stored_key(c.id), c.stored);
    EXPECT_EQ(get(*r, c.id)->api_key, c.read);
  }
  // Written again by an update, a sealed text is not sealed a second time.
  auto rec = provider("prov_sealed", "sealed");
  rec.api_key = "sk-once";
  insert(*r, rec);
  auto sealed = stored_key("prov_sealed");
  rec.api_key = sealed;
  update(*r, rec);
  EXPECT_EQ(stored_key("prov_sealed"), sealed);
  EXPECT_EQ(get(*r, "prov_sealed")->api_key, "sk-once");
}

TEST_F(ProviderStore, DamagedEnvelopesReadAbsentWithTheirReason) {
  auto envelope = [](std::string bytes) { return "ksenc1:" + base64url(bytes); };
  std::string thirteen_v1(13, '\0');
  thirteen_v1[0] = 1;
  std::string thirteen_v2 = thirteen_v1;
  thirteen_v2[0] = 2;
  std::string twelve = thirteen_v1.substr(0, 12);
  std::string good = [&] {
    auto r = repo(kRingA);
    auto rec = provider("prov_tmp", "tmp");
    rec.api_key = "sk-x";
    insert(*r, rec);
    auto text = stored_key("prov_tmp");
    run_async(r->delete_llm_provider("prov_tmp"));
    return text;
  }();
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';

  const std::pair<std::string, std::string> cases[] = {
      {envelope(twelve), "ciphertext envelope is malformed: ciphertext shorter than header"},
      {"ksenc1:", "ciphertext envelope is malformed: ciphertext shorter than header"},
      {envelope(thirteen_v2), "ciphertext envelope is malformed: unknown envelope version byte"},
      {envelope(thirteen_v1), "ciphertext decryption failed against every available key"},
      {flipped, "ciphertext decryption failed against every available key"},
      {good + "=", ""},  // the decoder's own words
      {"ksenc1:a+b/", ""},
  };
  auto r = repo(kRingA);
  insert(*r, provider("prov_1", "one"));
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    set_stored_key("prov_1", text);
    LogCapture logs;
    EXPECT_FALSE(get(*r, "prov_1")->api_key);
    auto e2 = logs.matching(kE2);
    ASSERT_EQ(e2.size(), 1u);
    if (!reason.empty()) {
      EXPECT_NE(e2[0].find("reason=\"" + reason + "\""), std::string::npos) << e2[0];
    } else {
      EXPECT_NE(e2[0].find("reason="), std::string::npos) << e2[0];
    }
  }
}

TEST_F(ProviderStore, MalformedRingRefusesToOpenTheStore) {
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const std::string key_a = base64url(std::string(kRingA.current().begin(), kRingA.current().end()));
  const std::string short_key = base64url(std::string(16, 'k'));
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;  // empty: opens
    bool ring = false;
  };
  const Case cases[] = {
      {{{"KESTRUNE_AT_REST_KEY", short_key}},
       "encryption error: encryption key KESTRUNE_AT_REST_KEY is malformed: expected 32 bytes after decode, got 16",
       false},
      {{{"KESTRUNE_AT_REST_KEY", key_a}, {"KESTRUNE_AT_REST_KEY_PREV", short_key}},
       "encryption error: encryption key KESTRUNE_AT_REST_KEY_PREV is malformed: expected 32 bytes after decode, "
       "got 16",
       false},
      {{{"KESTRUNE_AT_REST_KEY", "a+b/"}},
       "encryption error: encryption key KESTRUNE_AT_REST_KEY is malformed: base64url decode failed: ", false},
      {{{"KESTRUNE_AT_REST_KEY", "  \n"}, {"KESTRUNE_AT_REST_KEY_PREV", short_key}}, "", false},
      {{{"KESTRUNE_AT_REST_KEY", " " + key_a + "=\n"}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      EXPECT_EQ(open_llm_provider_repo(store.pool, env_of(c.vars))->has_key_ring(), c.ring);
      continue;
    }
    auto e = storage_error_of([&] { open_llm_provider_repo(store.pool, env_of(c.vars)); });
    EXPECT_EQ(e.kind(), StorageError::Kind::Encryption);
    EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
  }
}

// The one path that reads the process environment.
TEST_F(ProviderStore, RingComesFromTheEnvironment) {
  ScopedEnv key("KESTRUNE_AT_REST_KEY", base64url(std::string(kRingB.current().begin(), kRingB.current().end())));
  ScopedEnv prev("KESTRUNE_AT_REST_KEY_PREV",
                 base64url(std::string(kRingA.current().begin(), kRingA.current().end())));
  auto r = open_llm_provider_repo(store.pool);
  ASSERT_TRUE(r->has_key_ring());
  auto rec = provider("prov_1", "one");
  rec.api_key = "sk-env";
  insert(*r, rec);
  EXPECT_EQ(get(*repo(kRingB), "prov_1")->api_key, "sk-env");

  ScopedEnv bad("KESTRUNE_AT_REST_KEY", "too-short");
  EXPECT_EQ(storage_error_of([&] { open_llm_provider_repo(store.pool); }).kind(), StorageError::Kind::Encryption);
}

// A key the store cannot open is not erased by an update that carries no
// key: the caller never saw it. One it can open is cleared as asked.
TEST_F(ProviderStore, UpdateKeepsAKeyItCannotOpen) {
  auto rec = provider("prov_1", "one");
  rec.api_key = "sk-precious";
  insert(*repo(kRingA), rec);
  auto sealed = stored_key("prov_1");

  for (auto ring : {std::optional<types::KeyRing>(kRingB), std::optional<types::KeyRing>()}) {
    auto r = repo(ring);
    auto got = get(*r, "prov_1");
    ASSERT_FALSE(got->api_key);
    got->endpoint = "https://changed.example/v1";
    LogCapture logs;
    update(*r, *got);
    EXPECT_EQ(stored_key("prov_1"), sealed);
    EXPECT_EQ(logs.matching("the update keeps it as stored").size(), 1u);
  }
  auto opened = get(*repo(kRingA), "prov_1");
  EXPECT_EQ(opened->api_key, "sk-precious");
  EXPECT_EQ(opened->endpoint, "https://changed.example/v1");

  // A new key replaces the unreadable one.
  auto replaced = *opened;
  replaced.api_key = "sk-fresh";
  update(*repo(kRingB), replaced);
  EXPECT_EQ(get(*repo(kRingB), "prov_1")->api_key, "sk-fresh");

  // A key the ring opens, or one kept in clear, is cleared on request.
  auto cleared = replaced;
  cleared.api_key.reset();
  update(*repo(kRingB), cleared);
  EXPECT_EQ(stored_key("prov_1"), "NULL");
  set_stored_key("prov_1", "sk-clear");
  update(*repo(kRingB), cleared);
  EXPECT_EQ(stored_key("prov_1"), "NULL");
}

TEST_F(ProviderStore, StartupPassSealsEveryClearKey) {
  auto plain = repo(std::nullopt);
  const std::map<std::string, std::optional<std::string>> keys = {
      {"prov_1", "sk-one"},         {"prov_2", "sk-two"},  {"prov_3", std::nullopt},
      {"prov_4", std::string()},    {"prov_5", "KSENC1:capitals-are-clear"},
  };
  for (const auto& [id, key] : keys) {
    auto rec = provider(id, id);
    rec.api_key = key;
    insert(*plain, rec);
  }
  auto sealed = provider("prov_6", "prov_6");
  sealed.api_key = "sk-sealed-before";
  insert(*repo(kRingB), sealed);
  auto sealed_text = stored_key("prov_6");

  // Without a ring there is nothing to seal with.
  EXPECT_EQ(run_async(plain->encrypt_cleartext_api_keys()), 0);
  EXPECT_EQ(stored_key("prov_1"), "sk-one");

  auto r = repo(kRingBPrevA);
  LogCapture logs;
  EXPECT_EQ(run_async(r->encrypt_cleartext_api_keys()), 3);
  auto e3 = logs.matching(kE3);
  ASSERT_EQ(e3.size(), 1u);
  EXPECT_NE(e3[0].find("INFO kestrune_storage::repositories::llm_provider"), std::string::npos) << e3[0];
  EXPECT_NE(e3[0].find("count=3"), std::string::npos) << e3[0];

  for (auto id : {"prov_1", "prov_2", "prov_5"}) {
    EXPECT_TRUE(stored_key(id).starts_with("ksenc1:")) << id;
    EXPECT_EQ(get(*repo(kRingB), id)->api_key, keys.at(id)) << id;
  }
  EXPECT_EQ(stored_key("prov_3"), "NULL");
  EXPECT_EQ(stored_key("prov_4"), "");
  EXPECT_EQ(stored_key("prov_6"), sealed_text);

  logs.clear();
  EXPECT_EQ(run_async(r->encrypt_cleartext_api_keys()), 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ProviderStore, KeysNeverReachLogsOrErrors) {
  const std::string secret = "sk-TOPSECRET-4f1c9e";
  LogCapture logs;
  std::vector<std::string> errors;
  auto record_error = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      errors.push_back(e.what());
      if (auto* s = dynamic_cast<const StorageError*>(&e)) errors.push_back(s->message());
    }
  };

  auto rec = provider("prov_1", "one");
  rec.api_key = secret;
  insert(*repo(kRingA), rec);
  auto sealed = stored_key("prov_1");
  get(*repo(kRingB), "prov_1");                    // cannot open: logged
  get(*repo(std::nullopt), "prov_1");              // no ring: logged
  update(*repo(kRingB), *get(*repo(kRingB), "prov_1"));  // kept: logged
  record_error([&] { insert(*repo(kRingA), rec); });     // duplicate id
  auto bad = provider("prov_2", "two");
  bad.api_key = secret + "\xFF";
  record_error([&] { insert(*repo(kRingA), bad); });  // not UTF-8
  set_stored_key("prov_1", secret);
  run_async(repo(kRingA)->encrypt_cleartext_api_keys());  // logged

  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(storage_error_of([&] { insert(*repo(kRingA), bad); }).kind(), StorageError::Kind::Encryption);
  auto lines = logs.lines();
  EXPECT_GE(lines.size(), 4u);
  for (const auto& text : lines) {
    EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find(sealed.substr(7)), std::string::npos) << text;
  }
  for (const auto& text : errors) EXPECT_EQ(text.find("TOPSECRET"), std::string::npos) << text;
}

}  // namespace

TEST_F(ProviderStore, RenameGivesANewNameUnlessAnotherRowHoldsIt) {
  auto r = repo(std::nullopt);
  insert(*r, provider("prov_1", "one", 1));
  insert(*r, provider("prov_2", "two", 2));
  run_async(r->rename_llm_provider("prov_1", "uno"));
  EXPECT_EQ(get(*r, "prov_1")->name, "uno");
  EXPECT_EQ(storage_error_of([&] { run_async(r->rename_llm_provider("prov_1", "two")); }).kind(),
            StorageError::Kind::DuplicateKey);
  EXPECT_EQ(get(*r, "prov_1")->name, "uno");
  EXPECT_EQ(storage_error_of([&] { run_async(r->rename_llm_provider("prov_none", "x")); }).kind(),
            StorageError::Kind::NotFound);
}

}  // namespace providers_test
