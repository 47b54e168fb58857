/*
 * Exercises Error and Result: success as the default, code versus full text, identity-based
 * wrapping, joining with errno lookup, and typed data found through a cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace bridge {
namespace {

struct Extra : ErrorData {
  int value = 7;
};

TEST(Error, DefaultIsSuccessAndTextCarriesTheCode) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  Error e("openclaw_not_found: install OpenClaw or use init --openclaw /absolute/path");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.code(), "openclaw_not_found");
  // is() compares the whole text, so the code alone does not match it.
  EXPECT_FALSE(e.is("openclaw_not_found"));
  EXPECT_TRUE(Error("x_y").is("x_y"));
}

TEST(Error, WrapJoinAndDataAreSearchable) {
  static const Error sentinel("push_rotation");
  Error wrapped = Error::wrap("outer", sentinel);
  EXPECT_TRUE(wrapped.wraps(sentinel));
  // A fresh error with the same text is a different value, so wraps is false.
  EXPECT_FALSE(Error("push_rotation").wraps(sentinel));  // identity, not text

  Error joined = Error::join({Error("a"), Error{}, Error::fromErrno("open", ENOENT)});
  EXPECT_EQ(joined.text(), "a\nopen: No such file or directory");
  EXPECT_EQ(joined.members().size(), 2u);
  // The errno comes from the joined member, not from the joined error itself.
  EXPECT_EQ(joined.sysErrno(), ENOENT);
  EXPECT_FALSE(Error::join({Error{}, Error{}}));
  EXPECT_EQ(Error::join({Error("only")}).text(), "only");

  Error carrying = Error::withData("service_timeout", std::make_shared<Extra>());
  Error outer = Error::wrap("service_timeout", carrying);
  // The data sits on the cause, and data<T>() finds it by searching through the wrapper.
  ASSERT_NE(outer.data<Extra>(), nullptr);
  EXPECT_EQ(outer.data<Extra>()->value, 7);
  EXPECT_EQ(Error("plain").data<Extra>(), nullptr);
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 5;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("nope");
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace bridge
