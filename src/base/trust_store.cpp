#include "base/trust_store.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace bridge {

namespace {

// The system's roots change with package updates; a day is how long a loaded store is used.
constexpr std::chrono::hours kRenewAfter{24};

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Checking a certificate fills caches held inside it (its key identifiers, its flags, its digest)
// the first time, and later checks read them without taking the certificate's lock. Connections
// on different threads check against the same roots, so the roots' caches are filled here, before
// the store is handed to anyone: afterwards every check only reads them.
void fillCertificateCaches(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Purpose -1 checks nothing: it only fills the caches. CRLs have no certificate.
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      X509_check_purpose(cert, -1, 0);
  }
}

// The bundle libcurl was built to trust, then OpenSSL's default paths (which honour
// SSL_CERT_FILE and SSL_CERT_DIR, so an extra root can be named in the environment). A missing
// file or directory is not a failure: what is there is trusted.
StorePtr loadStore() {
  StorePtr store(X509_STORE_new());
  if (!store)
    return nullptr;
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (curl && curl->cainfo)
    X509_STORE_load_file(store.get(), curl->cainfo);
  if (curl && curl->capath)
    X509_STORE_load_path(store.get(), curl->capath);
  X509_STORE_set_default_paths(store.get());
  fillCertificateCaches(store.get());
  // Drop what OpenSSL queued about missing defaults so that it is not mistaken for the cause of
  // a later TLS error.
  ERR_clear_error();
  return store;
}

// The variables that name extra roots, as the store was loaded with them.
struct Extra {
  std::string file, dir;
  static Extra fromEnvironment() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    return {file ? file : "", dir ? dir : ""};
  }
  friend bool operator==(const Extra&, const Extra&) = default;
};

class SharedStore {
 public:
  // The current store with one more reference, for the caller to hand to a context. A store is
  // loaded again when it is a day old or when the variables naming extra roots changed.
  X509_STORE* acquire() {
    std::lock_guard lock(mutex_);
    auto now = std::chrono::steady_clock::now();
    Extra extra = Extra::fromEnvironment();
    if (!store_ || now - loadedAt_ >= kRenewAfter || extra != extra_) {
      StorePtr fresh = loadStore();
      if (!fresh)
        return nullptr;
      store_ = std::move(fresh);
      loadedAt_ = now;
      extra_ = std::move(extra);
    }
    X509_STORE_up_ref(store_.get());
    return store_.get();
  }

 private:
  std::mutex mutex_;
  StorePtr store_;
  std::chrono::steady_clock::time_point loadedAt_;
  Extra extra_;
};

SharedStore& sharedStore() {
  static SharedStore shared;
  return shared;
}

}  // namespace

bool useSharedTrustStore(SSL_CTX* context) {
  X509_STORE* store = sharedStore().acquire();
  if (!store)
    return false;
  // The context takes over the reference acquired above.
  SSL_CTX_set_cert_store(context, store);
  return true;
}

}  // namespace bridge
