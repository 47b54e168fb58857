/*
 * Wraps OpenSSL for hashing, HMAC, Ed25519 verification and random bytes, and adds hex encoding
 * and a seeded non-cryptographic generator. Each OpenSSL object is held in a unique_ptr with a
 * deleter, so every early return frees it. Digest and HMAC failures show up as an empty string,
 * the random calls return an Error, and verification reports false.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>
#include <random>

namespace bridge {

namespace {

// Deleters that let std::unique_ptr release OpenSSL objects through their own free functions.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MacFree {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MacPtr = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

const unsigned char* bytesOf(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

}  // namespace

std::string sha256Raw(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 over memory cannot fail short of memory exhaustion; an empty result would show it.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    return {};
  // EVP_Digest sets size to the digest length, which is 32 bytes for SHA-256.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string sha256Hex(std::string_view data) {
  return hexEncode(sha256Raw(data));
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  // The HMAC algorithm is fetched afresh on each call and freed on return, so nothing is kept
  // between calls.
  MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac)
    return {};
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx)
    return {};
  // This is a writable array because the parameter constructor takes a non-const char pointer.
  char digestName[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // A zero-length key is legal for HMAC; give OpenSSL a valid pointer in that case.
  static const unsigned char kEmpty = 0;
  const unsigned char* keyBytes = key.empty() ? &kEmpty : bytesOf(key);
  if (EVP_MAC_init(ctx.get(), keyBytes, key.size(), params) != 1)
    return {};
  // Any failed step returns "", which a successful HMAC-SHA256 never produces because its output
  // is 32 bytes.
  if (EVP_MAC_update(ctx.get(), bytesOf(data), data.size()) != 1)
    return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (EVP_MAC_final(ctx.get(), out, &size, sizeof out) != 1)
    return {};
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // The high nibble comes first, then the low nibble, so byte 0xf0 gives "f" and then "0".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64) {
  // Sizes are checked before any OpenSSL call, so a key or signature of the wrong length never
  // reaches key parsing.
  if (publicKey32.size() != 32 || signature64.size() != 64)
    return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(publicKey32),
                                          publicKey32.size()));
  if (!key)
    return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx)
    return false;
  // The digest arguments are null because Ed25519 takes the whole message in one pass, which is
  // why the one-shot EVP_DigestVerify is used below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  static const unsigned char kEmpty = 0;
  const unsigned char* msg = message.empty() ? &kEmpty : bytesOf(message);
  return EVP_DigestVerify(ctx.get(), bytesOf(signature64), signature64.size(), msg,
                          message.size()) == 1;
}

Result<std::string> randomBytes(std::size_t count) {
  std::string out(count, '\0');
  // A request for zero bytes returns the empty string without touching the random source.
  if (count == 0)
    return out;
  // RAND_bytes takes an int length, so larger requests fail here rather than being truncated by
  // the cast.
  if (count > static_cast<std::size_t>(INT32_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return Error("random_unavailable");
  }
  return out;
}

Result<std::string> randomHex(std::size_t bytes) {
  Result<std::string> raw = randomBytes(bytes);
  if (!raw)
    return raw.error();
  return hexEncode(*raw);
}

std::uint64_t pseudoRandom(std::uint64_t bound) {
  if (bound == 0)
    return 0;
  static std::mutex mutex;
  // Thread-safe static initialization seeds the generator once, on the first call. If the
  // cryptographic source fails, two 32-bit random_device draws are combined into 64 bits.
  static std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
    }
    return std::mt19937_64(seed);
  }();
  // mt19937_64 is not safe to share between threads, so every draw takes the lock.
  std::lock_guard<std::mutex> lock(mutex);
  // The distribution's bounds are inclusive, hence bound - 1: bound 4 yields 0 to 3, and bound 1
  // yields only 0.
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator);
}

}  // namespace bridge
