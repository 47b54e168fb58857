#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

// One decoded UTF-8 sequence: the code point (or -1 for a byte that does not start a valid
// sequence) and how many bytes it took (1 for an invalid byte).
struct DecodedRune {
  std::int32_t codePoint;
  std::size_t size;
};

// Decodes the sequence starting at `pos` (< text.size()). Overlong forms, surrogates and code
// points above U+10FFFF are invalid.
DecodedRune decodeRune(std::string_view text, std::size_t pos);
// Appends the UTF-8 encoding of a valid code point.
void appendRune(std::string& out, std::int32_t codePoint);

bool validUTF8(std::string_view text);
// Replaces every byte that does not start a valid sequence with U+FFFD (one per byte).
std::string sanitizeUTF8(std::string_view text);
// Removes Unicode White_Space from both ends.
std::string trimSpace(std::string_view text);
bool isUnicodeSpace(std::int32_t codePoint);
// Number of code points; an invalid byte counts as one.
std::size_t codePointCount(std::string_view text);

// Unicode simple lower-casing; invalid bytes are kept as they are.
std::string toLowerUnicode(std::string_view text);
// Case-insensitive equality under Unicode simple case mapping; invalid bytes must match exactly.
bool equalFoldUnicode(std::string_view a, std::string_view b);
// ASCII letters only, whatever the process locale: for protocol text such as hosts, schemes,
// header names and codes. Other bytes are kept as they are.
std::string toLowerASCII(std::string_view text);
bool equalFoldASCII(std::string_view a, std::string_view b);

// True for 1 to `maxLength` characters from A-Z, a-z, 0-9, '_' and '-', whatever the process
// locale: identifiers that may name a file or appear in a progress line.
bool asciiIdentifier(std::string_view text, std::size_t maxLength);

// Which letters a hexadecimal digit may be: a-f only (hashes and random ids as this system
// writes them) or A-F too (values that others write).
enum class HexCase { kLower, kEither };
// True when `text` is exactly `count` hexadecimal digits (ASCII, whatever the process locale).
bool hexDigits(std::string_view text, std::size_t count, HexCase letters);

// The text double-quoted with escapes as a Go-style quoted string: \a \b \f \n \r \t \v \\ \"
// short, other control characters and invalid bytes as \xNN, other non-printable code points
// as \uNNNN or \UNNNNNNNN (lower-case hex); printable characters kept raw.
std::string quoteText(std::string_view text);

}  // namespace bridge
