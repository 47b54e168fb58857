/*
 * Checks both encoders against fixed inputs that cover each remainder of the length modulo 3, and
 * against all 256 byte values. Then pins down which texts each decoder refuses: the standard
 * decoder rejects bad length, bad padding, leftover bits, whitespace and the other alphabet, while
 * the URL-safe decoder skips CR and LF.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes, standard, urlSafe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64URLEncode(c.bytes), c.urlSafe);
    EXPECT_EQ(base64Decode(c.standard).value(), c.bytes);
    EXPECT_EQ(base64URLDecode(c.urlSafe).value(), c.bytes);
  }
  // Every byte value round-trips, so every character of both alphabets is exercised.
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64Decode(base64Encode(all)).value(), all);
  EXPECT_EQ(base64URLDecode(base64URLEncode(all)).value(), all);
}

TEST(Base64, StandardDecodingIsStrict) {
  // "Zh==" and "Zm9=" fail only because of non-zero leftover bits; "Zm9v\n" shows that a newline
  // is refused in this form.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm8=Zm8=", "Zg=A",
                          "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "-_-_", "Zm9v!AAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(base64Decode(bad).error().text(), "invalid_base64");
  }
}

TEST(Base64, URLSafeDecoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  };
  const Case cases[] = {
      {"Zm9v\r\nYg", true, "foob"},  // CR and LF skipped anywhere
      {"\nZ\rg\n", true, "f"},
      {"Zh", true, "f"},  // non-zero trailing bits accepted
      {"Zm9", true, "fo"},
      {"Zg==", false, ""},  // padding refused
      {"Zg=", false, ""},
      {"Zm9vY", false, ""},  // a leftover of one character
      {"Z", false, ""},
      {"+/+/", false, ""},  // standard alphabet
      {"Zm 9v", false, ""},
      {"Zm9v\t", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = base64URLDecode(c.text);
    // ASSERT stops this case before a failed result is dereferenced.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
    } else {
      EXPECT_EQ(got.error().text(), "invalid_base64");
    }
  }
}

}  // namespace
}  // namespace bridge
