#pragma once

// The roots every TLS connection of the process checks its peer against, parsed once.
//
// A root bundle holds some 150 certificates; parsed, it costs about a megabyte. Loading it for
// every TLS context (each HTTP connection and the push channel) kept one copy per idle
// connection, so the process shares one parsed store instead and renews it once a day, when
// the system's roots may have been updated.

#include <openssl/types.h>

namespace bridge {

// Makes `context` check peers against the shared store: the system's root bundle, plus the file
// or directory named by SSL_CERT_FILE / SSL_CERT_DIR (OpenSSL's default verify paths). Returns
// false when no store could be made (out of memory); the context then trusts nothing.
bool useSharedTrustStore(SSL_CTX* context);

}  // namespace bridge
