// Serve step 13: the session and message stores every turn works on.
#include "core/serve_steps.h"
#include "storage/repositories/messages.h"
#include "storage/repositories/sessions.h"

namespace kestrune::core {

async::Task<void> session_repositories_step(ServeContext& ctx) {
  ctx.sessions = std::make_shared<storage::SqliteSessionRepository>(*ctx.pool);
  ctx.messages = std::make_shared<storage::SqliteMessageRepository>(*ctx.pool);
  co_return;
}

}  // namespace kestrune::core
