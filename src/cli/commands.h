#pragma once

namespace bridge::cli {

// Runs the command line and returns the process's exit status.
int main(int argc, char** argv);

}  // namespace bridge::cli
