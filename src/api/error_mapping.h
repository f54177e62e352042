// The API's answers for the domain errors its handlers let escape: a
// StorageError is a Storage ApiError (500 storage_error, "storage failure"),
// an AgentError an Agent one (500 agent_error, "agent failure"); the cause
// goes to the log only. The routers of the API are built with
// domain_error_to_api_error, so an escaped StorageError or AgentError is
// answered so wherever it is thrown. Errors a route or service maps itself
// (eval, workspaces, incidents, ...) have their *_error_to_api_error beside
// it.
#pragma once

#include <exception>
#include <optional>

#include "web/error.h"
#include "web/http_types.h"

namespace kestrune::storage {
class StorageError;
}
namespace kestrune::agent {
class AgentError;
}

namespace kestrune::api {

web::ApiError storage_error_to_api_error(const storage::StorageError& error);
web::ApiError agent_error_to_api_error(const agent::AgentError& error);

// The API's ErrorMapper: StorageError and AgentError as above, nothing for
// any other error.
std::optional<web::ApiError> domain_error_to_api_error(const std::exception_ptr& error);

// response_for_exception with the API's mapper.
web::Response api_response_for_exception(const std::exception_ptr& error);

}  // namespace kestrune::api
