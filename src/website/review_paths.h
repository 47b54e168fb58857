#pragma once

// The service paths of a review job. Round ids come from the desktop client's database and
// feedback ids from the service; both become path segments, so each is checked before use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace bridge::website {

// "/api/collaboration/v1/spaces/<round>/feedback/<feedback>/".
std::string feedbackBasePath(std::string_view round, std::string_view feedback);

// True for 48 lower-case hex characters (item and feedback ids).
bool reviewItemID(std::string_view id);

// A round id may be one path segment: not empty, not "." or "..", none of "/", "?", "#", "%".
bool safePathSegment(std::string_view segment);

// "invalid_review_path" (with the offending part named) when the round id or the feedback id
// cannot be a path segment.
Error checkJobPath(std::string_view round, std::string_view feedback);

}  // namespace bridge::website
