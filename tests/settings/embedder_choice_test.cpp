/*
 * Checks the precedence in choose_embedding_backend: a usable host in the env argument wins, then
 * the configured host, and otherwise the InMemory kind. Also pins the describe() text used for
 * logging.
 */
#include <gtest/gtest.h>

#include "settings/embedder_choice.h"

using namespace kestrune::settings;
using Kind = EmbeddingBackendChoice::Kind;

TEST(EmbeddingBackendChoice, OllamaHostThenConfiguredHostThenHashing) {
  const MemorySettings in_memory;
  MemorySettings configured;
  configured.embedder = EmbedderSettings::ollama("  http://gpu.lan:11434 ");
  MemorySettings blank_host;
  blank_host.embedder = EmbedderSettings::ollama(" \t\u3000");

  struct Case {
    const char* name;
    const MemorySettings& memory;
    std::optional<std::string_view> env;
    EmbeddingBackendChoice expected;
  };
  // Hosts are trimmed of white space at both ends, non-ASCII spaces included. Text that trims to
  // nothing or is not valid UTF-8 falls through to the next source, and a blank configured host
  // falls all the way to InMemory.
  const Case cases[] = {
      {"defaults", in_memory, std::nullopt, {Kind::InMemory, ""}},
      {"variable beats in_memory", in_memory, " http://127.0.0.1:11434\n", {Kind::Ollama, "http://127.0.0.1:11434"}},
      {"variable beats configured host", configured, "http://env:1", {Kind::Ollama, "http://env:1"}},
      // U+00A0 and U+2003 are white space too.
      {"blank variable falls through", configured, "\xC2\xA0\xE2\x80\x83 ", {Kind::Ollama, "http://gpu.lan:11434"}},
      {"empty variable falls through", in_memory, "", {Kind::InMemory, ""}},
      {"non-UTF-8 variable counts as unset", configured, "http://\xFF", {Kind::Ollama, "http://gpu.lan:11434"}},
      {"blank configured host is hashing", blank_host, std::nullopt, {Kind::InMemory, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_embedding_backend(c.memory, c.env), c.expected) << c.name;
  }
}

TEST(EmbeddingBackendChoice, DescribesTheChoiceForItsLogLine) {
  EXPECT_EQ((EmbeddingBackendChoice{Kind::InMemory, ""}).describe(), "InMemory");
  EXPECT_EQ((EmbeddingBackendChoice{Kind::Ollama, "http://h:1"}).describe(), "Ollama(\"http://h:1\")");
  // The host is quoted, with its double quote and backslash escaped.
  EXPECT_EQ((EmbeddingBackendChoice{Kind::Ollama, "a\"b\\c"}).describe(), "Ollama(\"a\\\"b\\\\c\")");
}
