#include "base/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace bridge
