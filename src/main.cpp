#include "cli/commands.h"

int main(int argc, char** argv) { return bridge::cli::main(argc, argv); }
