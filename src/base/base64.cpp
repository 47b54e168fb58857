/*
 * Encodes bytes as base64 in the standard padded form or the URL-safe unpadded form, and decodes
 * both. Decoding maps each character to a 6-bit value through a reverse table built at compile
 * time, then decodeSextets packs those values into bytes. The standard decoder checks length and
 * padding first and requires zero leftover bits. The URL-safe decoder skips CR and LF and ignores
 * leftover bits.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace bridge {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Maps every one of the 256 byte values to its alphabet index, or to -1 when it is outside the
// alphabet, so a decoder can refuse a character with one sign test.
constexpr Table reverse(const char* alphabet) {
  Table table{};
  for (auto& entry : table)
    entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr Table kStandardValues = reverse(kStandard);
constexpr Table kURLSafeValues = reverse(kURLSafe);

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, which are read off from the top as four 6-bit indices.
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One leftover byte gives two characters and two leftover bytes give three, as "f" becomes "Zg"
  // and "fo" becomes "Zm8"; the padding rounds the standard form up to a multiple of four.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad)
      out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad)
      out.push_back('=');
  }
  return out;
}

// Turns a run of sextets into bytes. `count` sextets form count*6/8 bytes; a count of 1 (mod 4)
// cannot be complete. With `strictBits` the bits below the last full byte must be zero.
bool decodeSextets(const std::uint8_t* sextets, std::size_t count, bool strictBits,
                   std::string& out) {
  if (count % 4 == 1)
    return false;
  out.reserve(count * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < count; ++i) {
    acc = (acc << 6) | sextets[i];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // After the loop, 0, 4 or 2 bits are left over for counts of 0, 2 or 3 modulo 4. For example,
  // "Zg" and "Zh" both yield "f" and differ only in those 4 bits, so only this check tells them
  // apart.
  if (strictBits && (acc & ((1u << bits) - 1)) != 0)
    return false;
  return true;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}

std::string base64URLEncode(std::string_view bytes) {
  return encode(bytes, kURLSafe, false);
}

Result<std::string> base64Decode(std::string_view text) {
  const Error invalid("invalid_base64");
  if (text.size() % 4 != 0)
    return invalid;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=')
    ++padding;
  // An "=" in the second-to-last place is counted even when the last character is not "=", so
  // "Zg=A" reaches here with a padding of one and is refused.
  if (padding == 1 && text.back() != '=')
    return invalid;
  // Only the characters before the padding are looked up; empty text gives a count of 0 and
  // decodes to an empty string.
  const std::size_t count = text.size() - padding;
  std::string sextets(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const std::int8_t v = kStandardValues[static_cast<unsigned char>(text[i])];
    if (v < 0)
      return invalid;  // includes a "=" anywhere but the padding
    sextets[i] = static_cast<char>(v);
  }
  std::string out;
  if (!decodeSextets(reinterpret_cast<const std::uint8_t*>(sextets.data()), count, true, out)) {
    return invalid;
  }
  return out;
}

Result<std::string> base64URLDecode(std::string_view text) {
  const Error invalid("invalid_base64");
  std::string sextets;
  sextets.reserve(text.size());
  for (char c : text) {
    if (c == '\r' || c == '\n')
      continue;
    const std::int8_t v = kURLSafeValues[static_cast<unsigned char>(c)];
    if (v < 0)
      return invalid;
    sextets.push_back(static_cast<char>(v));
  }
  std::string out;
  if (!decodeSextets(reinterpret_cast<const std::uint8_t*>(sextets.data()), sextets.size(), false,
                     out)) {
    return invalid;
  }
  return out;
}

}  // namespace bridge
