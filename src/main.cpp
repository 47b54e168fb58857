#include "cli/commands.h"

// libcurl brings GnuTLS into the process only for protocols the bridge never enables (LDAP,
// RTMP). GnuTLS sets itself up as it loads, and keeps its tables (about 120 KiB) for the life of
// the process; its loader asks this hook first. A library that does use GnuTLS initialises it
// explicitly, which this hook does not stop.
extern "C" int _gnutls_global_init_skip() {
  return 1;
}

int main(int argc, char** argv) {
  return bridge::cli::main(argc, argv);
}
