#include "notify/policy.h"

#include "base/private_files.h"

namespace bridge::notify {

Error readNotificationPolicy(const std::string& dir, NotificationPolicy& out) {
  NotificationPolicy policy;
  if (Error err = readPrivate(dir + "/" + kPolicyFile, policy)) {
    out = NotificationPolicy{};
    return isNotFound(err) ? Error{} : err;
  }
  // Only one target is ever used, and only when it is the only one and enabled.
  if (policy.targets.size() != 1 || !policy.targets.front().enabled)
    policy.enabled = false;
  bool valid = policy.version == 1 && (policy.scope == kScopeRecord || policy.scope == kScopeAll);
  out = std::move(policy);
  return valid ? Error{} : Error("invalid_notification_policy");
}

}  // namespace bridge::notify
