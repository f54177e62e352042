/*
 * Checks the gateway's error texts and debug forms, the lower-case provider names, and the factory
 * helper that falls back to a stub reply sink when building the live client throws. The fallback
 * test routes log output through the capture hook into a global vector at error level, so it can
 * assert that exactly one line was logged and what that line says.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "im_gateway/im_error.h"
#include "im_gateway/platforms.h"
#include "log/log.h"

using namespace kestrune::im_gateway;

TEST(ImError, TextsAndForms) {
  // what() prefixes the detail with a fixed text per kind, and debug() gives the kind name with
  // the quoted detail; an empty detail keeps the prefix and its separator.
  EXPECT_EQ(std::string(ImError::bad_signature().what()), "signature verification failed");
  EXPECT_EQ(ImError::bad_signature().debug(), "BadSignature");
  auto malformed = ImError::malformed("missing field `event`");
  EXPECT_EQ(std::string(malformed.what()), "malformed payload: missing field `event`");
  EXPECT_EQ(malformed.detail(), "missing field `event`");
  EXPECT_EQ(malformed.debug(), "Malformed(\"missing field `event`\")");
  auto transport = ImError::transport("agent: boom");
  EXPECT_EQ(std::string(transport.what()), "provider transport error: agent: boom");
  EXPECT_EQ(transport.kind(), ImError::Kind::Transport);
  EXPECT_EQ(transport.debug(), "Transport(\"agent: boom\")");
  EXPECT_EQ(std::string(ImError::malformed("").what()), "malformed payload: ");
}

TEST(ImPlatforms, NamesAreLowerCase) {
  EXPECT_EQ(provider_name(ImPlatform::WeCom), "wecom");
  EXPECT_EQ(provider_name(ImPlatform::Feishu), "feishu");
  EXPECT_EQ(provider_name(ImPlatform::DingTalk), "dingtalk");
}

namespace {

// Filled by capture through the log hook; being global, it is cleared before each use.
std::vector<std::string> g_lines;
void capture(void*, std::string_view line) { g_lines.emplace_back(line); }

// Minimal sink types whose name() tells which of the two factories produced the returned pointer.
struct Sink {
  virtual ~Sink() = default;
  virtual std::string name() const = 0;
};
struct Live : Sink {
  std::string name() const override { return "live"; }
};
struct Stub : Sink {
  std::string name() const override { return "stub"; }
};

}  // namespace

TEST(ImPlatforms, AClientThatCannotBeBuiltFallsBackToTheStub) {
  kestrune::log::init("error");
  kestrune::log::set_filter("error");
  g_lines.clear();
  // The hook is set only after the filter, so the single expected line is the only capture, and it
  // is removed before the assertions.
  kestrune::log::set_capture(capture, nullptr);
  auto stub = [] { return std::shared_ptr<Sink>(std::make_shared<Stub>()); };
  auto live = live_sink_or_stub(ImPlatform::Feishu, [] { return std::shared_ptr<Sink>(std::make_shared<Live>()); },
                                stub);
  auto fallback = live_sink_or_stub(
      ImPlatform::DingTalk, []() -> std::shared_ptr<Sink> { throw std::runtime_error("tls backend unavailable"); },
      stub);
  kestrune::log::set_capture(nullptr, nullptr);
  EXPECT_EQ(live->name(), "live");
  EXPECT_EQ(fallback->name(), "stub");
  // The successful Feishu build logs nothing; the failed DingTalk build logs one line naming the
  // client and quoting the exception text.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "ERROR kestrune_core: serve: HttpDingTalkClient build failed — falling back to stub reply sink "
            "error=\"tls backend unavailable\"");
}
