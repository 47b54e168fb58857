#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace bridge {

// Standard alphabet with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict decoding of the standard padded form: the length must be a multiple of four, only
// alphabet characters and correct trailing padding are accepted, and the bits after the last
// full byte must be zero. Fails with "invalid_base64".
Result<std::string> base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding.
std::string base64URLEncode(std::string_view bytes);
// Decoding of the URL-safe unpadded form: "=" and any character outside the alphabet are
// refused, CR and LF are skipped wherever they appear, a leftover of one character is refused,
// and non-zero bits after the last full byte are accepted. Fails with "invalid_base64".
Result<std::string> base64URLDecode(std::string_view text);

}  // namespace bridge
