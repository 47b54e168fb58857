/*
 * Checks a runtime session through gatewayPreflight, passing a local cliReady flag that is then
 * dropped.
 */
#include "runtime/check_session.h"

#include "runtime/gateway.h"

namespace bridge::runtime {

Error checkSession(const storage::Config& cfg, const Context& ctx, std::string_view session,
                   std::string_view agent) {
  bool cliReady = false;
  return gatewayPreflight(cfg, cliReady, ctx, session, agent);
}

}  // namespace bridge::runtime
