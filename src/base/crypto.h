#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bridge {

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of `data` as 32 raw bytes.
std::string sha256Raw(std::string_view data);
// HMAC-SHA256 of `data` under `key`, as 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
// Lower-case hex of every byte.
std::string hexEncode(std::string_view bytes);

// True only when `signature64` is a valid Ed25519 signature of `message` under the raw 32-byte
// public key. Keys or signatures of any other size are not valid.
bool ed25519Verify(std::string_view publicKey32, std::string_view message,
                   std::string_view signature64);

// Bytes from the cryptographic random source; fails with "random_unavailable" when it cannot
// deliver.
Result<std::string> randomBytes(std::size_t count);
// `bytes` random bytes written as lower-case hex (2 × bytes digits).
Result<std::string> randomHex(std::size_t bytes);

// A uniformly distributed number in [0, bound) for jitter and the like (not for secrets);
// 0 when bound is 0. Thread-safe; the generator is seeded once from the cryptographic source.
std::uint64_t pseudoRandom(std::uint64_t bound);

}  // namespace bridge
