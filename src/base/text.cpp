/*
 * Validates, repairs, measures, trims, case-maps and quotes UTF-8 text given as std::string_view.
 * Everything rests on decodeRune, which reads one sequence at a position and reports a code point
 * with its length, or -1 with length 1. Every loop therefore advances by at least one byte and
 * treats each bad byte as a unit of its own. appendRune is its inverse for output. Case mapping
 * and printability above ASCII come from a UTF-8 locale created on first use; without one,
 * non-ASCII letters stay unchanged and non-ASCII characters count as not printable. The ASCII
 * helpers never consult a locale.
 */
#include "base/text.h"

#include <cstring>

#include <locale.h>
#include <wctype.h>

namespace bridge {

namespace {

// Written by sanitizeUTF8 for each invalid byte; appendRune encodes it as the three bytes EF BF
// BD.
constexpr std::int32_t kReplacement = 0xFFFD;

// The locale that supplies Unicode case mapping and printability, created once. Null when no
// UTF-8 locale exists; callers then handle ASCII only.
locale_t unicodeLocale() {
  // A function-local static is initialised once even when first calls race, and the _l functions
  // below take it explicitly instead of changing the process locale.
  static const locale_t locale = [] {
    locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) {
      // Tried only when "C.UTF-8" cannot be created.
      loc = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    }
    return loc;
  }();
  return locale;
}

char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::int32_t lowerRune(std::int32_t cp) {
  // ASCII is mapped by arithmetic, without the locale, so it behaves the same on every system.
  if (cp < 0x80) {
    return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  }
  locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0))
    return cp;
  auto lower = static_cast<std::int32_t>(towlower_l(static_cast<wint_t>(cp), loc));
  // A result of towlower_l outside 1..U+10FFFF is ignored and the code point kept, so the value
  // stays within the range appendRune encodes.
  return (lower > 0 && lower <= 0x10FFFF) ? lower : cp;
}

std::int32_t upperRune(std::int32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  }
  locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(0))
    return cp;
  auto upper = static_cast<std::int32_t>(towupper_l(static_cast<wint_t>(cp), loc));
  return (upper > 0 && upper <= 0x10FFFF) ? upper : cp;
}

// Decides which code points quoteText writes raw: ASCII controls and DEL, the C1 controls below
// U+00A0 and every Unicode space except the ASCII space are not printable, so each is escaped.
bool isPrintRune(std::int32_t cp) {
  if (cp < 0x80)
    return cp >= 0x20 && cp < 0x7F;
  if (cp < 0xA0 || isUnicodeSpace(cp))
    return false;
  // Format characters that render as nothing are written escaped so they stay visible.
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF) {
    return false;
  }
  locale_t loc = unicodeLocale();
  // Without a UTF-8 locale every remaining non-ASCII code point is treated as not printable and
  // escaped.
  if (loc == static_cast<locale_t>(0))
    return false;
  return iswprint_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace

// Builds the code point from the lead byte's payload bits and six bits per continuation byte; for
// C3 A9 the payload is 0x03, then (0x03 << 6) | 0x29 = 0xE9. Lead bytes 80..C1 and F5..FF fall to
// the last branch and are invalid.
DecodedRune decodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80)
    return {b0, 1};
  const DecodedRune invalid{-1, 1};
  std::size_t need;
  std::int32_t cp;
  // Only the second byte's range depends on the lead byte; narrowing it here rejects overlong
  // forms, surrogates and values above U+10FFFF before any bits are combined.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the text marks only its lead byte invalid; the bytes after it
  // are then decoded one at a time, so "\xE2\x82" yields two invalid bytes.
  if (left < need)
    return invalid;
  for (std::size_t i = 1; i < need; ++i) {
    const unsigned char b = byte(pos + i);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max)
      return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need};
}

// The byte count follows the code point's size; U+00E9 becomes 0xC0 | (0xE9 >> 6) = C3 and 0x80 |
// (0xE9 & 0x3F) = A9.
void appendRune(std::string& out, std::int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool validUTF8(std::string_view text) {
  // Nearly all text the bridge reads is ASCII: runs of it are passed over eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      // memcpy loads eight bytes with no alignment needs; if none has its high bit set all eight
      // are ASCII and skipped, otherwise, and for the last few bytes, decoding goes rune by rune.
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const DecodedRune r = decodeRune(text, i);
    if (r.codePoint < 0)
      return false;
    i += r.size;
  }
  return true;
}

std::string sanitizeUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = decodeRune(text, i);
    if (r.codePoint < 0) {
      appendRune(out, kReplacement);
    } else {
      // Valid sequences are copied as their original bytes, not re-encoded.
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool isUnicodeSpace(std::int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 through U+200A are spaces, while U+200B lies outside the range and is not.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedRune r = decodeRune(text, begin);
    // An invalid byte decodes to -1, which is never space, so it stops the trim and is kept.
    if (!isUnicodeSpace(r.codePoint))
      break;
    begin += r.size;
  }
  // Walk forward remembering where the last non-space rune ended, so trailing spaces are found
  // without decoding backwards.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const DecodedRune r = decodeRune(text, i);
    i += r.size;
    if (!isUnicodeSpace(r.codePoint))
      end = i;
  }
  // When the text is all spaces, begin reaches the end, end equals it, and the result is empty.
  return std::string(text.substr(begin, end - begin));
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  // Each valid rune or invalid byte adds one, and size is at least 1, so the loop ends.
  for (std::size_t i = 0; i < text.size(); ++count)
    i += decodeRune(text, i).size;
  return count;
}

std::string toLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = decodeRune(text, i);
    if (r.codePoint < 0) {
      // An invalid byte is copied unchanged rather than replaced.
      out.push_back(text[i]);
    } else {
      appendRune(out, lowerRune(r.codePoint));
    }
    i += r.size;
  }
  return out;
}

bool equalFoldUnicode(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = decodeRune(a, i);
    const DecodedRune rb = decodeRune(b, j);
    if (ra.codePoint < 0 || rb.codePoint < 0) {
      // When either side is invalid both must be invalid and hold the same byte; a valid rune
      // never matches an invalid byte.
      if (ra.codePoint != rb.codePoint || a[i] != b[j])
        return false;
    } else if (ra.codePoint != rb.codePoint && lowerRune(ra.codePoint) != lowerRune(rb.codePoint) &&
               upperRune(ra.codePoint) != upperRune(rb.codePoint)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  // Both texts must be used up together, so a proper prefix is not equal.
  return i == a.size() && j == b.size();
}

std::string toLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = lowerASCII(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // The comparison is byte by byte, so the lengths must match first.
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i]))
      return false;
  }
  return true;
}

bool asciiIdentifier(std::string_view text, std::size_t maxLength) {
  if (text.empty() || text.size() > maxLength)
    return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool hexDigits(std::string_view text, std::size_t count, HexCase letters) {
  if (text.size() != count)
    return false;
  for (char c : text) {
    // Upper-case A-F count only with HexCase::kEither.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                    (letters == HexCase::kEither && c >= 'A' && c <= 'F');
    if (!ok)
      return false;
  }
  return true;
}

std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Writes `digits` lower-case hex digits of value, most significant first.
  const auto hex = [&](std::uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out.push_back(kHex[(value >> shift) & 0xF]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = decodeRune(text, i);
    const std::int32_t cp = r.codePoint;
    if (cp < 0) {
      // The raw byte is escaped by its value, for example \xff.
      out += "\\x";
      hex(static_cast<unsigned char>(text[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintRune(cp)) {
      out.append(text.substr(i, r.size));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            hex(static_cast<std::uint32_t>(cp), 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            hex(static_cast<std::uint32_t>(cp), 4);
          } else {
            out += "\\U";
            hex(static_cast<std::uint32_t>(cp), 8);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace bridge
