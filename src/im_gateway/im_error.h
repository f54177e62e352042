// The error of IM webhook handling and of the platforms' reply sinks.
#pragma once

#include <string>

#include "types/error.h"

namespace kestrune::im_gateway {

// Display texts:
//   BadSignature  "signature verification failed"
//   Malformed     "malformed payload: " + detail
//   Transport     "provider transport error: " + detail
// Diagnostic forms BadSignature, Malformed("..."), Transport("...").
class ImError : public types::Error {
 public:
  enum class Kind { BadSignature, Malformed, Transport };

  static ImError bad_signature();
  static ImError malformed(std::string detail);
  static ImError transport(std::string detail);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  types::Diag diagnostic() const override;

 private:
  ImError(Kind kind, std::string detail, std::string display)
      : types::Error(std::move(display)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace kestrune::im_gateway
