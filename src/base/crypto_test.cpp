/*
 * Checks the crypto helpers against fixed known vectors and against keys and signatures made on
 * the spot with OpenSSL. It also checks the shape and spread of random output. fromHex turns the
 * vectors into raw bytes. Signer produces fresh Ed25519 keys and signatures, so verification can
 * be tried on exact and altered inputs.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>

namespace bridge {
namespace {

// Reads two hex digits at a time, and a trailing odd digit is ignored.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Crypto, DigestsMatchKnownVectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Raw("abc"), fromHex(sha256Hex("abc")));
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The empty key exercises the path that hands OpenSSL a placeholder pointer instead of the key's
  // data.
  EXPECT_EQ(hexEncode(hmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Covers both nibble extremes and includes a zero byte, which a C string would cut off, hence
  // the explicit length of 4.
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Crypto, Ed25519KnownVectorWithEmptyMessage) {
  const std::string pub =
      fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
      "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(pub, "", sig));
  // The same signature must fail once the message is no longer the empty one it was made for.
  EXPECT_FALSE(ed25519Verify(pub, "x", sig));
}

// Each Signer makes a new Ed25519 key pair, so two instances hold different keys.
struct Signer {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                     EVP_PKEY_free};
  std::string publicKey() const {
    std::string out(32, '\0');
    std::size_t size = out.size();
    // size starts as the buffer length and comes back as the number of bytes written, which the
    // resize then keeps.
    EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    out.resize(size);
    return out;
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    std::string sig(64, '\0');
    std::size_t size = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(size);
    return sig;
  }
};

TEST(Crypto, Ed25519AcceptsOnlyTheExactSignature) {
  Signer signer;
  ASSERT_NE(signer.key, nullptr);
  const std::string pub = signer.publicKey();
  const std::string message = "eyJzcGFjZSI6InMxIn0";
  const std::string sig = signer.sign(message);
  ASSERT_EQ(pub.size(), 32u);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ed25519Verify(pub, message, sig));

  std::string flipped = sig;
  // Flipping a single bit of the signature must be enough to fail verification.
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(pub, message, flipped));
  EXPECT_FALSE(ed25519Verify(pub, message + "x", sig));
  EXPECT_FALSE(ed25519Verify(Signer().publicKey(), message, sig));  // another key
  // Keys and signatures one byte short or long are rejected by the size check before any
  // cryptography runs.
  EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), message, sig));
  EXPECT_FALSE(ed25519Verify(pub, message, sig + "x"));
  EXPECT_FALSE(ed25519Verify(pub, message, sig.substr(0, 63)));
}

TEST(Crypto, RandomSources) {
  Result<std::string> a = randomHex(16);
  Result<std::string> b = randomHex(16);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two 16-byte draws match only with negligible probability, so inequality is a sound check.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(0).value(), "");
  EXPECT_EQ(randomBytes(7)->size(), 7u);

  EXPECT_EQ(pseudoRandom(0), 0u);
  EXPECT_EQ(pseudoRandom(1), 0u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t v = pseudoRandom(4);
    ASSERT_LT(v, 4u);
    seen.insert(v);
  }
  // 200 draws over four values miss one of them only with vanishing probability, so all four are
  // expected.
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace bridge
