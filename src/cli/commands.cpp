#include "cli/commands.h"

#include <cstdio>

namespace bridge::cli {

int main(int, char**) {
  std::fputs("0.2.0-beta.1\n", stdout);
  return 0;
}

}  // namespace bridge::cli
