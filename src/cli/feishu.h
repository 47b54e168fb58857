#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace bridge::cli {

// `bridge feishu <action> [-mobile N] [-recipient ID]`: "lookup" finds a person's open id,
// "configure" proves the application id and secret of PIVREX_FEISHU_APP_ID and
// PIVREX_FEISHU_SECRET, "test" sends a test card.
Error runFeishu(const std::vector<std::string>& args);

}  // namespace bridge::cli
