#include "website/review_paths.h"

#include "website/browser_review.h"

namespace bridge::website {

std::string feedbackBasePath(std::string_view round, std::string_view feedback) {
  std::string path = "/api/collaboration/v1/spaces/";
  path += round;
  path += "/feedback/";
  path += feedback;
  path += "/";
  return path;
}

bool reviewItemID(std::string_view id) {
  if (id.size() != 48)
    return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

bool safePathSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..")
    return false;
  return segment.find_first_of("/?#%") == std::string_view::npos;
}

Error checkJobPath(std::string_view round, std::string_view feedback) {
  if (!safePathSegment(round))
    return Error(std::string(kInvalidReviewPath) + ": round id");
  if (!reviewItemID(feedback))
    return Error(std::string(kInvalidReviewPath) + ": feedback id");
  return {};
}

}  // namespace bridge::website
