/*
 * Checks that review ids can each be one segment of a collaboration service path, and builds a
 * job's feedback path. checkJobPath gates both ids before feedbackBasePath uses them.
 */
#include "website/review_paths.h"

#include "base/url.h"
#include "website/review_records.h"

namespace bridge::website {

// Only the round is escaped. The feedback id is appended as is, so it must already have passed
// checkJobPath's 48-hex-character test.
std::string feedbackBasePath(std::string_view round, std::string_view feedback) {
  std::string path = "/api/collaboration/v1/spaces/";
  path += pathEscape(round);
  path += "/feedback/";
  path += feedback;
  path += "/";
  return path;
}

namespace {

// Exact length first, then only 0-9 and a-f, so "AB" or a 47-character id fails.
bool lowerHex(std::string_view text, std::size_t size) {
  if (text.size() != size)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace

bool reviewItemID(std::string_view id) {
  return lowerHex(id, 48);
}

bool reviewJobRef(std::string_view ref) {
  return lowerHex(ref, 64);
}

bool reviewRoundID(std::string_view id) {
  if (!safePathSegment(id) || id.size() > kMaxRoundIDBytes)
    return false;
  for (char c : id) {
    // The cast to unsigned keeps UTF-8 bytes of 0x80 and above from reading as negative. They pass
    // here, and only bytes below 0x20 and DEL are refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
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
  // The round is checked first, so when both ids are bad the error names the round.
  if (!reviewRoundID(round))
    return Error(std::string(kInvalidReviewPath) + ": round id");
  if (!reviewItemID(feedback))
    return Error(std::string(kInvalidReviewPath) + ": feedback id");
  return {};
}

}  // namespace bridge::website
