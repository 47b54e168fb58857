#pragma once

// The roots every TLS connection of the process checks its peer against.
//
// A root bundle holds some 150 certificates; parsed, it costs about a megabyte, and a process
// that talks to one or two services needs only the few roots that issued their chains. Every TLS
// context (each HTTP connection and the push channel) shares one store, renewed once a day when
// the system's roots may have been updated; the store keeps the bundle's roots as their bytes
// and parses a root the first time a check asks for its subject.

#include <openssl/types.h>

namespace bridge {

// Makes `context` check peers against the shared store: the system's root bundle, plus the file
// or directory named by SSL_CERT_FILE / SSL_CERT_DIR (OpenSSL's default verify paths). Returns
// false when no store could be made (out of memory); the context then trusts nothing.
bool useSharedTrustStore(SSL_CTX* context);

}  // namespace bridge
