// The error of the model-provider layer.
#pragma once

#include <string>

#include "types/error.h"

namespace kestrune::llm {

// Display texts: "network: {}", "provider returned error: {}",
// "invalid request: {}", "no provider available: {}" with the message
// unchanged. Diagnostic form: the kind's name with the quoted message,
// e.g. Network("timed out"). No cause.
class LlmError : public types::Error {
 public:
  enum class Kind {
    Network,         // transport: connecting, exchanging, reading or decoding the stream
    Provider,        // the provider answered with an error or an undecodable body
    InvalidRequest,  // the request was refused as invalid
    NoProvider,      // routing found no provider, or every candidate failed
  };

  LlmError(Kind kind, std::string message);

  static LlmError network(std::string message) { return {Kind::Network, std::move(message)}; }
  static LlmError provider(std::string message) { return {Kind::Provider, std::move(message)}; }
  static LlmError invalid_request(std::string message) { return {Kind::InvalidRequest, std::move(message)}; }
  static LlmError no_provider(std::string message) { return {Kind::NoProvider, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

  bool operator==(const LlmError& other) const { return kind_ == other.kind_ && message_ == other.message_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace kestrune::llm
