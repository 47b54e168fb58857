#include "runtime/check_session.h"

#include "bridge.h"
#include "runtime/gateway.h"

namespace bridge::runtime {

Error checkSession(Bridge& bridge, const Context& ctx, std::string_view session,
                   std::string_view agent) {
  return gatewayPreflight(bridge, ctx, session, agent);
}

}  // namespace bridge::runtime
