/*
 * Turns domain exceptions that escape API handlers into ApiErrors. Each typed mapper wraps the
 * error's message, with a copy of the error as the cause. domain_error_to_api_error rethrows the
 * stored exception to find its type and yields nothing for any other type.
 */
#include "api/error_mapping.h"

#include "agent/events.h"
#include "storage/error.h"

namespace kestrune::api {

web::ApiError storage_error_to_api_error(const storage::StorageError& error) {
  // make_exception_ptr is deduced for StorageError, so the cause holds that type even when `error`
  // refers to a derived object.
  return web::ApiError::wrapping(web::ApiError::Kind::Storage, error.what(), std::make_exception_ptr(error));
}

web::ApiError agent_error_to_api_error(const agent::AgentError& error) {
  return web::ApiError::wrapping(web::ApiError::Kind::Agent, error.what(), std::make_exception_ptr(error));
}

std::optional<web::ApiError> domain_error_to_api_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const storage::StorageError& e) {
    return storage_error_to_api_error(e);
  } catch (const agent::AgentError& e) {
    return agent_error_to_api_error(e);
  } catch (...) {
    return std::nullopt;
  }
}

web::Response api_response_for_exception(const std::exception_ptr& error) {
  return web::response_for_exception(error, &domain_error_to_api_error);
}

}  // namespace kestrune::api
