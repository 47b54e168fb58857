#include "base/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace bridge {
namespace {

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;

ContextPtr trustingContext() {
  ContextPtr context(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(context && useSharedTrustStore(context.get()));
  return context;
}

// Sets one variable for the life of the object and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TrustStoreTest, ContextsShareOneParsedStoreUntilTheExtraRootsChange) {
  ScopedVariable file("SSL_CERT_FILE", "/nonexistent/first.pem");
  ContextPtr first = trustingContext();
  ContextPtr second = trustingContext();
  ASSERT_NE(SSL_CTX_get_cert_store(first.get()), nullptr);
  EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));

  // A store loaded before the variable changed would trust the wrong roots.
  ScopedVariable other("SSL_CERT_FILE", "/nonexistent/second.pem");
  ContextPtr third = trustingContext();
  EXPECT_NE(SSL_CTX_get_cert_store(third.get()), SSL_CTX_get_cert_store(first.get()));
  // The first contexts keep the store they were given.
  EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(extension, nullptr);
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `name` with key identifiers, signed by `issuer` (itself when null).
CertPtr certificate(const char* name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  addExtension(cert.get(), signer, NID_basic_constraints, issuer ? "CA:FALSE" : "critical,CA:TRUE");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer)
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  EXPECT_GT(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()), 0);
  return cert;
}

// One check of `leaf` against the store of `context`, as the handshake of a TLS connection makes
// it: set up first, run later.
class Verification {
 public:
  Verification(SSL_CTX* context, X509* leaf) : check_(X509_STORE_CTX_new()) {
    ready_ =
        check_ && X509_STORE_CTX_init(check_, SSL_CTX_get_cert_store(context), leaf, nullptr) == 1;
  }
  ~Verification() { X509_STORE_CTX_free(check_); }
  Verification(const Verification&) = delete;
  Verification& operator=(const Verification&) = delete;

  bool run() { return ready_ && X509_verify_cert(check_) == 1; }
  // What the last run found wrong, as a TLS client checking a server sees it.
  int serverCheckError() {
    if (!ready_ || X509_STORE_CTX_set_purpose(check_, X509_PURPOSE_SSL_SERVER) != 1)
      return -1;
    X509_verify_cert(check_);
    return X509_STORE_CTX_get_error(check_);
  }

 private:
  X509_STORE_CTX* check_;
  bool ready_ = false;
};

// Writes `roots` to a file of its own, removed with the object. A line of text comes before
// each root, as in some systems' bundles.
class RootsFile {
 public:
  explicit RootsFile(std::initializer_list<X509*> roots)
      : path_("/tmp/bridge_roots." + std::to_string(::getpid()) + "." + std::to_string(counter_++) +
              ".pem") {
    FILE* out = std::fopen(path_.c_str(), "w");
    EXPECT_NE(out, nullptr);
    for (X509* root : roots) {
      std::fputs("# a root of the test\n", out);
      PEM_write_X509_AUX(out, root);
    }
    std::fclose(out);
  }
  ~RootsFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// The roots of a file are found when a check asks for their subject, with the trust settings the
// file gives them, and a chain whose root is not there is refused; a second check of each (from
// what the first added to the store) answers the same.
TEST(TrustStoreTest, RootsOfTheFileAreFoundBySubjectWithTheirTrustSettings) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  CertPtr trusted = certificate("trusted root", key.get(), nullptr, nullptr);
  CertPtr rejecting = certificate("rejecting root", key.get(), nullptr, nullptr);
  CertPtr absent = certificate("absent root", key.get(), nullptr, nullptr);
  X509_add1_reject_object(rejecting.get(), OBJ_nid2obj(NID_server_auth));
  RootsFile roots{trusted.get(), rejecting.get()};
  ScopedVariable file("SSL_CERT_FILE", roots.path());
  ContextPtr context = trustingContext();

  struct Case {
    const char* name;
    X509* root;
    int wantError;
  } cases[] = {
      {"trusted", trusted.get(), X509_V_OK},
      {"rejecting", rejecting.get(), X509_V_ERR_CERT_REJECTED},
      {"absent", absent.get(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      CertPtr leaf = certificate("leaf", key.get(), c.root, key.get());
      Verification check(context.get(), leaf.get());
      EXPECT_EQ(check.serverCheckError(), c.wantError) << c.name << " root, pass " << pass;
    }
  }
}

// A root is read from its bundle when a check first asks for it, which may be long after the
// store was loaded. A bundle replaced in between (a package update renames a new file over it)
// still answers with the roots it was indexed with, not with whatever the new file holds at
// their place.
TEST(TrustStoreTest, ABundleReplacedAfterLoadingStillAnswersWithItsIndexedRoots) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(key);
  CertPtr indexed = certificate("indexed root", key.get(), nullptr, nullptr);
  CertPtr other = certificate("a root put in its place later", key.get(), nullptr, nullptr);
  RootsFile roots{indexed.get()};
  ScopedVariable file("SSL_CERT_FILE", roots.path());
  ContextPtr context = trustingContext();

  RootsFile replacement{other.get()};
  ASSERT_EQ(std::rename(replacement.path(), roots.path()), 0);
  CertPtr leaf = certificate("leaf", key.get(), indexed.get(), key.get());
  Verification check(context.get(), leaf.get());
  EXPECT_EQ(check.serverCheckError(), X509_V_OK);
}

// Connections on several threads verify their peers against the one store at once. Verifying
// fills caches inside the store's certificates, which later verifications read without a lock,
// so the store must hold them filled before it is handed out. The second verification below
// follows the first only through unsynchronised flags, as two connections' handshakes do; the
// thread sanitizer reports a race between them when a cache is filled on first use.
TEST(TrustStoreTest, ThreadsVerifyAgainstTheSharedStoreWithoutRacing) {
  KeyPtr rootKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  KeyPtr leafKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(rootKey && leafKey);
  CertPtr root = certificate("test root", rootKey.get(), nullptr, nullptr);
  CertPtr leaf = certificate("leaf", leafKey.get(), root.get(), rootKey.get());
  CertPtr otherLeaf(X509_dup(leaf.get()));

  // A roots file of its own makes the store a freshly loaded one.
  RootsFile roots{root.get()};
  ScopedVariable file("SSL_CERT_FILE", roots.path());

  // Both connections are set up before either verifies, and each ends only after both
  // verified, as when two handshakes overlap.
  std::atomic<int> step{0};
  auto waitFor = [&step](int wanted) {
    while (step.load(std::memory_order_relaxed) < wanted)
      std::this_thread::yield();
  };
  bool firstOk = false, secondOk = false;
  std::jthread first([&] {
    ContextPtr context = trustingContext();
    waitFor(1);
    Verification check(context.get(), leaf.get());
    firstOk = check.run();
    step.store(2, std::memory_order_relaxed);
    waitFor(3);
  });
  std::jthread second([&] {
    ContextPtr context = trustingContext();
    Verification check(context.get(), otherLeaf.get());
    step.store(1, std::memory_order_relaxed);
    waitFor(2);
    secondOk = check.run();
    step.store(3, std::memory_order_relaxed);
  });
  first.join();
  second.join();
  EXPECT_TRUE(firstOk);
  EXPECT_TRUE(secondOk);
}

}  // namespace
}  // namespace bridge
