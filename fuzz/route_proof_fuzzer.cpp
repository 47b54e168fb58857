// Route proofs as a handoff carries them. The first byte picks the form: even, the rest is the
// proof text itself (split, decoded, its signature checked); odd, the rest is the claims JSON,
// signed here with the key the configuration trusts, so that every input gets past the
// signature into the reading and comparing of the claims. A signed proof is never refused as an
// invalid proof, and neither form may crash.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/base64.h"
#include "fuzz_support.h"
#include "intake/route_proof.h"

namespace {

using bridge::fuzz::check;

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string publicKey;

  Signer() {
    std::array<unsigned char, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
      seed[i] = static_cast<unsigned char>(i * 7 + 1);
    key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::array<unsigned char, 32> raw{};
    std::size_t length = raw.size();
    check(key && EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) == 1,
          "the signing key is made");
    publicKey.assign(reinterpret_cast<const char*>(raw.data()), length);
  }

  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t length = signature.size();
    check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestSign(ctx.get(), signature.data(), &length,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1,
          "the claims are signed");
    return std::string(reinterpret_cast<const char*>(signature.data()), length);
  }
};

struct World {
  Signer signer;
  bridge::storage::Config cfg;
  bridge::storage::StorageLayout layout;

  World() {
    cfg.route_public_key = {
        {"kty", "OKP"}, {"crv", "Ed25519"}, {"x", bridge::base64URLEncode(signer.publicKey)}};
    cfg.origin_service = "https://service.test";
    cfg.space_id = "space-1";
    cfg.device_id = "device-1";
    // A folder with no binding store: a proof that passes every check of its own is then
    // refused by the binding lookup, never written anywhere.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "route_proof_fuzzer";
    layout = bridge::storage::StorageLayout{(dir / "bridge.json.state").string(), ""};
  }
};

bridge::protocol::Task task() {
  bridge::protocol::Task t;
  t.id = "task-1";
  t.bindingVersion = 1;
  t.bindingId = "binding-1";
  t.originId = "binding-1";
  bridge::protocol::ObjectRef object;
  object.identityVersion = 1;
  object.provider = "github";
  object.kind = "pull_request";
  object.nativeId = "octo/repo#1";
  object.externalId = "artifact:v1:github:github.com:pull_request:octo/repo#1";
  t.object = object;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const World world;
  if (size == 0)
    return 0;
  const bool signedClaims = (data[0] & 1) != 0;
  std::string_view rest = bridge::fuzz::asText(data + 1, size - 1);

  bridge::protocol::Task t = task();
  if (signedClaims) {
    std::string first = bridge::base64URLEncode(rest);
    t.routeProof = first + "." + bridge::base64URLEncode(world.signer.sign(first));
  } else {
    t.routeProof = std::string(rest);
  }
  bridge::Error err = bridge::intake::verifyHandoff(world.cfg, world.layout, t);
  check(!signedClaims || !err.is("origin_proof_invalid"), "a signed proof verifies");
  check(err.failed(), "no proof passes without a binding");
  return 0;
}
