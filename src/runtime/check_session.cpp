#include "runtime/check_session.h"

#include "runtime/gateway.h"
#include "worker/bridge.h"

namespace bridge::runtime {

Error checkSession(Bridge& bridge, const Context& ctx, std::string_view session,
                   std::string_view agent) {
  return gatewayPreflight(bridge, ctx, session, agent);
}

}  // namespace bridge::runtime
