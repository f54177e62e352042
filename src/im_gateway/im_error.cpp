/*
 * Builds ImError values of three kinds, each with a detail text and a display text, and maps each
 * kind to its diagnostic form.
 */
#include "im_gateway/im_error.h"

namespace kestrune::im_gateway {

// The detail stays empty for this kind.
ImError ImError::bad_signature() { return {Kind::BadSignature, {}, "signature verification failed"}; }

ImError ImError::malformed(std::string detail) {
  std::string display = "malformed payload: " + detail;
  return {Kind::Malformed, std::move(detail), std::move(display)};
}

ImError ImError::transport(std::string detail) {
  std::string display = "provider transport error: " + detail;
  return {Kind::Transport, std::move(detail), std::move(display)};
}

types::Diag ImError::diagnostic() const {
  switch (kind_) {
    case Kind::BadSignature:
      return types::Diag::tuple("BadSignature");
    case Kind::Malformed:
      return types::Diag::tuple("Malformed", {types::Diag::text(detail_)});
    case Kind::Transport:
      // Transport breaks out of the switch to the return after it, so every path returns a value.
      break;
  }
  return types::Diag::tuple("Transport", {types::Diag::text(detail_)});
}

}  // namespace kestrune::im_gateway
