/*
 * Table-driven tests of the UTF-8 helpers: invalid sequences, trimming, ASCII and Unicode case
 * folding, identifier and hex checks, and quoting. Each row is traced with SCOPED_TRACE so a
 * failure names its input.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

// The UTF-8 encoding of U+FFFD, which sanitizeUTF8 writes once per invalid byte.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Text, InvalidSequencesAreReplacedBytewise) {
  // count is the expected code point count, each invalid byte counting as one.
  struct Case {
    std::string in;
    std::string sanitized;
    std::size_t count;
  };
  const Case cases[] = {
      {"plain", "plain", 5},
      {"h\xC3\xA9", "h\xC3\xA9", 2},                // two-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},  // four-byte sequence
      {"a\xFF"
       "b",
       "a" + kFFFD + "b", 3},                                  // never a lead byte
      {"\xC0\xAF", kFFFD + kFFFD, 2},                          // overlong '/'
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD, 3},              // overlong three-byte
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD, 3},              // surrogate U+D800
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, 4},  // above U+10FFFF
      {"\xE2\x82", kFFFD + kFFFD, 2},                          // truncated at the end
      {"\xE2\x82"
       "A",
       kFFFD + kFFFD + "A", 3},  // truncated mid-text
      {"\x80", kFFFD, 1},        // stray continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeUTF8(c.in), c.sanitized);
    // sanitizeUTF8 changes only invalid input, so the input is valid exactly when it comes back
    // unchanged.
    EXPECT_EQ(validUTF8(c.in), c.in == c.sanitized);
    EXPECT_EQ(codePointCount(c.in), c.count);
    // Whatever the input, the sanitized output must itself be valid.
    EXPECT_TRUE(validUTF8(sanitizeUTF8(c.in)));
  }
}

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The U+200B row shows a zero-width character is not trimmed, and the \xFF row shows an invalid
  // byte stops the trim and survives.
  const Case cases[] = {
      {" \t\r\n\v\fx y\n", "x y"},
      {"\xC2\x85\xC2\xA0"
       "a\xE3\x80\x80",
       "a"},  // U+0085, U+00A0, U+3000
      {"\xE2\x80\x80"
       "a\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9",
       "a"},  // U+2000, U+200A, U+2028/9
      {"\xE1\x9A\x80"
       "a\xE2\x80\xAF\xE2\x81\x9F",
       "a"},  // U+1680, U+202F, U+205F
      {"\xE2\x80\x8B"
       "a\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a\xE2\x80\x8B"},   // U+200B is not space
      {" \xFF ", "\xFF"},  // invalid byte is kept
      {"\r\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(toLowerASCII("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_TRUE(equalFoldASCII("Content-TYPE", "content-type"));
  // É and é differ only outside ASCII, so ASCII folding keeps them apart.
  EXPECT_FALSE(equalFoldASCII("\xC3\x89", "\xC3\xA9"));  // É and é: ASCII folding only
  EXPECT_FALSE(equalFoldASCII("Expect", "Expects"));
  // Letters outside ASCII are lowered through the locale, while the trailing invalid byte passes
  // through unchanged.
  EXPECT_EQ(toLowerUnicode("\xC3\x89T\xC3\x89 \xD0\x9F\xFF"), "\xC3\xA9t\xC3\xA9 \xD0\xBF\xFF");
  EXPECT_TRUE(
      equalFoldUnicode("Stra\xC3\x9F"
                       "E",
                       "stra\xC3\x9F"
                       "e"));
  EXPECT_TRUE(equalFoldUnicode("\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD0\xA0\xD0\x98"));
  EXPECT_FALSE(equalFoldUnicode("abc", "abd"));
  EXPECT_FALSE(equalFoldUnicode("abc", "ab"));
  // Invalid bytes compare exactly, so different ones never fold together; the next line shows an
  // equal invalid byte beside folded letters.
  EXPECT_FALSE(equalFoldUnicode("a\xFF", "a\xFE"));
  EXPECT_TRUE(equalFoldUnicode("a\xFF", "A\xFF"));
}

TEST(Text, AsciiIdentifier) {
  struct Case {
    std::string text;
    std::size_t maxLength;
    bool ok;
  };
  const Case cases[] = {
      {"Task_01-a", 128, true},
      {std::string(128, 'z'), 128, true},
      {std::string(129, 'z'), 128, false},
      {"abcd", 3, false},
      {"", 128, false},
      {"\xC3\xA9", 128, false},  // é in UTF-8
      {"\xE9", 128, false},      // é in Latin-1: a letter in some locales, never here
      {"a.b", 128, false},
      {"a/b", 128, false},
      {"a b", 128, false},
      {std::string("a\0b", 3), 128, false},
  };
  for (const Case& c : cases) {
    // quoteText keeps the NUL and non-ASCII rows readable in the trace.
    SCOPED_TRACE(quoteText(c.text));
    EXPECT_EQ(asciiIdentifier(c.text, c.maxLength), c.ok);
  }
}

TEST(Text, HexDigits) {
  struct Case {
    std::string text;
    std::size_t count;
    HexCase letters;
    bool ok;
  };
  const std::string digits = "0123456789abcdef";
  // The 15 and 17 rows show the length must be exact, and the g and G rows reject letters past f
  // in either case.
  const Case cases[] = {
      {digits, 16, HexCase::kLower, true},
      {"0123456789abcdeF", 16, HexCase::kLower, false},
      {"0123456789abcdefABCDEF", 22, HexCase::kEither, true},
      {digits, 15, HexCase::kEither, false},
      {digits, 17, HexCase::kEither, false},
      {"g123456789abcdef", 16, HexCase::kEither, false},
      {"G123456789abcdef", 16, HexCase::kEither, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hexDigits(c.text, c.count, c.letters), c.ok);
  }
}

TEST(Text, QuoteText) {
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // DEL is 0x7F and takes a \x escape in lower-case hex.
  EXPECT_EQ(quoteText("\t\n\x01\x7F"), "\"\\t\\n\\x01\\x7f\"");
  // The invalid byte becomes \xff, é stays raw and the no-break space U+00A0 is escaped, since
  // spaces above ASCII count as not printable.
  EXPECT_EQ(quoteText("\xFF\xC3\xA9\xC2\xA0"), "\"\\xff\xC3\xA9\\u00a0\"");
  // U+FEFF renders as nothing, so it is escaped rather than written raw.
  EXPECT_EQ(quoteText("\xEF\xBB\xBF"), "\"\\ufeff\"");
}

}  // namespace
}  // namespace bridge
