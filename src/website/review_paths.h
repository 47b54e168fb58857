#pragma once

// The service paths of a review job. Round ids come from the desktop client's database and
// feedback ids from the service; both become path segments, so each is checked before use.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bridge::website {

// "/api/collaboration/v1/spaces/<round>/feedback/<feedback>/", the round id percent-encoded as
// one segment.
std::string feedbackBasePath(std::string_view round, std::string_view feedback);

// True for 48 lower-case hex characters (item and feedback ids).
bool reviewItemID(std::string_view id);

// Longest round id taken from the review database, in bytes.
inline constexpr std::size_t kMaxRoundIDBytes = 256;

// A round id may be one path segment: not empty, not "." or "..", none of "/", "?", "#", "%".
bool safePathSegment(std::string_view segment);

// A round id the bridge works with: a safe path segment of at most kMaxRoundIDBytes without
// control characters (CR and LF included). Anything else in it (a space, non-ASCII text) is
// percent-encoded in the path.
bool reviewRoundID(std::string_view id);

// True for a job reference: 64 lower-case hex characters.
bool reviewJobRef(std::string_view ref);

// "invalid_review_path" (with the offending part named) when the round id or the feedback id
// cannot be a path segment.
Error checkJobPath(std::string_view round, std::string_view feedback);

}  // namespace bridge::website
