/*
 * Tests the id helpers and kind parsing. Prefixed ids are a prefix plus 32 lowercase hex digits
 * with version-4 bits, UUID text parses and formats back unchanged, name-based v5 UUIDs match
 * known values, and v7 UUIDs embed the current millisecond time and strictly increase. Kind,
 * transport and role names parse only when exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

#include "types/ids.h"
#include "types/kinds.h"

using namespace kestrune::types;

TEST(Ids, ShapeAndVersionBits) {
  struct Case {
    std::string (*make)();
    std::string prefix;
  } cases[] = {{new_session_id, "sess_"}, {new_message_id, "msg_"}, {new_provider_id, "prov_"},
               {new_mcp_server_id, "mcp_"}, {new_user_id, "usr_"}};
  for (const auto& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
      auto id = c.make();
      // The 32 hex digits are the 16 bytes of the UUID without dashes.
      ASSERT_EQ(id.size(), c.prefix.size() + 32);
      ASSERT_EQ(id.substr(0, c.prefix.size()), c.prefix);
      auto hex = id.substr(c.prefix.size());
      ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      // Without dashes, digit 12 is the version nibble, 4 here, and digit 16 holds the variant,
      // one of 8, 9, a or b.
      EXPECT_EQ(hex[12], '4');
      EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
      seen.insert(id);
    }
    // 50 draws per generator must give 50 distinct ids.
    EXPECT_EQ(seen.size(), 50u);
  }
}

TEST(Ids, UuidText) {
  auto u = new_uuid_v4();
  std::array<uint8_t, 16> b{};
  ASSERT_TRUE(parse_uuid(u, b));
  EXPECT_EQ(uuid_to_string(b), u);
  // A malformed text makes parse_uuid return false.
  EXPECT_FALSE(parse_uuid("not-a-uuid", b));
}

// Values computed independently (Python's uuid.uuid5).
TEST(Ids, NameBasedUuidV5MatchesKnownValues) {
  // The namespace bytes for the first case; the other cases use kUuidNamespaceOid.
  const std::array<uint8_t, 16> dns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  struct Case {
    std::array<uint8_t, 16> name_space;
    std::string name;
    std::string uuid;
  };
  for (const auto& c : std::vector<Case>{
           {dns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
           {kUuidNamespaceOid, "kestrune-demo-incident-001", "bc735574-c02c-55e1-a907-6b8db60e8c1b"},
           {kUuidNamespaceOid, "kestrune-demo-team-incident-response", "db6f017f-3edd-520c-9e7c-43d310402fb5"},
       }) {
    EXPECT_EQ(uuid_to_string(uuid_v5(c.name_space, c.name)), c.uuid) << c.name;
  }
}

TEST(Kinds, ExactParsing) {
  EXPECT_EQ(parse_provider_kind("minimax"), ProviderKind::Minimax);
  // Parsing neither folds case nor trims spaces, and near-miss names are refused.
  for (auto bad : {"Groq", "", " ollama", "openai-compat", "OLLAMA"}) {
    EXPECT_FALSE(parse_provider_kind(bad).has_value()) << bad;
  }
  // Every kind's to_string name parses back to the same kind.
  for (auto k : kAllProviderKinds) EXPECT_EQ(parse_provider_kind(to_string(k)), k);
  EXPECT_EQ(parse_mcp_transport("http"), McpTransport::Http);
  EXPECT_FALSE(parse_mcp_transport("https").has_value());
  EXPECT_FALSE(parse_mcp_transport("Stdio").has_value());
  EXPECT_EQ(parse_role("assistant"), Role::Assistant);
  EXPECT_FALSE(parse_role("Assistant").has_value());
}

TEST(Ids, UuidV7IsTimeOrderedAndStrictlyIncreasing) {
  auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Many values inside one millisecond exercise the step path.
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(new_uuid_v7());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& u = ids[i];
    ASSERT_EQ(u.size(), 36u);
    std::array<uint8_t, 16> b{};
    ASSERT_TRUE(parse_uuid(u, b)) << u;
    ASSERT_EQ(uuid_to_string(b), u) << "lower case";
    // In the dashed form, character 14 is the version digit and character 19 the variant.
    ASSERT_EQ(u[14], '7') << u;
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    if (i > 0) {
      // Plain string comparison works because the text is fixed-width lowercase hex, so order by
      // text is order by bytes.
      ASSERT_LT(ids[i - 1], u) << "at " << i;
    }
  }
  std::array<uint8_t, 16> first{};
  ASSERT_TRUE(parse_uuid(ids.front(), first));
  int64_t ms = 0;
  // The first six bytes hold the millisecond timestamp, most significant byte first.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | first[i];
  EXPECT_GE(ms, before_ms);
  // The first id must fall within a minute after the time read before generating.
  EXPECT_LT(ms, before_ms + 60'000);
}
