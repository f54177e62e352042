/*
 * Builds handlers that read and discard the body their real counterpart expects, then answer 503
 * on every call.
 */
#include "api/routes/placeholder.h"

#include <memory>

#include "api/error.h"
#include "api/extract.h"

namespace kestrune::api {

namespace {

async::Task<Response> answer_unavailable(std::shared_ptr<const std::string> what, PlaceholderBody body,
                                         Request request) {
  if (body == PlaceholderBody::Json) (void)read_json_body(request);
  if (body == PlaceholderBody::Text) (void)read_text_body(request);
  throw ApiError::service_unavailable(*what + " not available in this build");
  // Never reached; this line only makes the function a coroutine that returns a Response.
  co_return Response{};
}

}  // namespace

Handler unavailable(std::string what, PlaceholderBody body) {
  // The name lives in one shared constant string, so every copy of the handler refers to the same
  // text.
  auto shared = std::make_shared<const std::string>(std::move(what));
  return [shared, body](Request request) { return answer_unavailable(shared, body, std::move(request)); };
}

}  // namespace kestrune::api
