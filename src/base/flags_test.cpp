/*
 * Tests FlagSet with a table of argument vectors, each parsed by a fresh Fixture that registers
 * five flags. A successful case compares the remaining arguments and every flag value against
 * Values, whose defaults match the registrations. A failing case compares the error text and the
 * output, which must be the complaint followed by the exact kUsage listing. Further tests cover
 * help requests and wasSet.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

using Args = std::vector<std::string>;

// Sorted by name, with -v on one line as the only one-letter bool and the usage of -n split at its
// newline. Defaults appear only when not zero, so -x has none and the default of -config is quoted
// with escapes.
const char kUsage[] =
    "Usage of test:\n"
    "  -config string\n"
    "    \tprivate config file (default \"/cfg/\\\"b\\\".json\")\n"
    "  -long\n"
    "    \tlong flag (default true)\n"
    "  -n int\n"
    "    \tcount\n"
    "    \tof things (default 5)\n"
    "  -v\tverbose\n"
    "  -x string\n"
    "    \tex\n";

// The defaults equal the Fixture registrations, so each case names only the members its arguments
// change.
struct Values {
  std::string config = "/cfg/\"b\".json";
  bool v = false;
  bool longFlag = true;
  std::int64_t n = 5;
  std::string x{};
};

struct Fixture {
  // Declared first so that it is constructed before the members that bind references to its flags.
  FlagSet set{"test"};
  // Registered out of order: the listing sorts by name.
  std::string& x = set.addString("x", "", "ex");
  bool& v = set.addBool("v", false, "verbose");
  std::string& config = set.addString("config", "/cfg/\"b\".json", "private config file");
  std::int64_t& n = set.addInt("n", 5, "count\nof things");
  bool& longFlag = set.addBool("long", true, "long flag");
};

struct Case {
  Args args;
  Values want;
  Args rest;
  std::string error;  // empty: success
};

TEST(FlagSet, ParsesArgumentVectors) {
  // Values are checked only for success cases. Error cases check just the error text and the
  // output.
  const Case cases[] = {
      {{}, {}, {}, ""},
      {{"-config", "/a", "run"}, {.config = "/a"}, {"run"}, ""},
      {{"--config=/b", "run", "-v"}, {.config = "/b"}, {"run", "-v"}, ""},
      {{"-config=a=b"}, {.config = "a=b"}, {}, ""},
      {{"-config", "-v"}, {.config = "-v"}, {}, ""},
      {{"-v", "run"}, {.v = true}, {"run"}, ""},
      {{"--v=T", "-long=0"}, {.v = true, .longFlag = false}, {}, ""},
      {{"-v", "false"}, {.v = true}, {"false"}, ""},
      {{"--", "-v"}, {}, {"-v"}, ""},
      {{"-", "-v"}, {}, {"-", "-v"}, ""},
      {{"", "-v"}, {}, {"", "-v"}, ""},
      {{"-n", "-12", "x"}, {.n = -12}, {"x"}, ""},
      {{"-n=+9223372036854775807"}, {.n = INT64_MAX}, {}, ""},
      {{"-n=-9223372036854775808"}, {.n = INT64_MIN}, {}, ""},
      {{"-x=", "-x", "a", "-x=b"}, {.x = "b"}, {}, ""},
      {{"-n=9223372036854775808"},
       {},
       {},
       "invalid value \"9223372036854775808\" for flag -n: parse error"},
      {{"-n", "0x10"}, {}, {}, "invalid value \"0x10\" for flag -n: parse error"},
      {{"-n="}, {}, {}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "-"}, {}, {}, "invalid value \"-\" for flag -n: parse error"},
      {{"-v=maybe"}, {}, {}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, {}, {}, "invalid boolean value \"\" for -v: parse error"},
      {{"-q", "run"}, {}, {}, "flag provided but not defined: -q"},
      {{"--q=1"}, {}, {}, "flag provided but not defined: -q"},
      {{"-config"}, {}, {}, "flag needs an argument: -config"},
      {{"---x"}, {}, {}, "bad flag syntax: ---x"},
      {{"-=x"}, {}, {}, "bad flag syntax: -=x"},
      {{"--=x"}, {}, {}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A fresh fixture for each case, because parse resets only the set marks and would otherwise
    // keep the previous case's values.
    Fixture f;
    std::string output;
    Result<Args> rest = f.set.parse(c.args, output);
    if (!c.error.empty()) {
      ASSERT_TRUE(rest.failed());
      EXPECT_EQ(rest.error().text(), c.error);
      // The output must hold the complaint line followed by the listing, and nothing more.
      EXPECT_EQ(output, c.error + "\n" + kUsage);
      continue;
    }
    ASSERT_TRUE(rest.ok()) << rest.error().text();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(output, "");
    EXPECT_EQ(f.config, c.want.config);
    EXPECT_EQ(f.v, c.want.v);
    EXPECT_EQ(f.longFlag, c.want.longFlag);
    EXPECT_EQ(f.n, c.want.n);
    EXPECT_EQ(f.x, c.want.x);
  }
}

TEST(FlagSet, HelpPrintsOnlyTheListing) {
  // "-help=1" is still a help request: the value is never checked, because help is not a defined
  // flag.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help=1", "x"}}) {
    Fixture f;
    std::string output = "earlier\n";
    Result<Args> rest = f.set.parse(args, output);
    ASSERT_TRUE(rest.failed());
    EXPECT_EQ(rest.error().text(), "flag: help requested");
    // The output is appended to, so the earlier text stays ahead of the listing, with no complaint
    // line.
    EXPECT_EQ(output, std::string("earlier\n") + kUsage);
  }
  // A set that defines -h treats it as its own flag.
  FlagSet set("own");
  // Defining h takes over the built-in help meaning, so "-h" parses as this bool.
  bool& h = set.addBool("h", false, "host");
  std::string output;
  ASSERT_TRUE(set.parse({"-h"}, output).ok());
  EXPECT_TRUE(h);
  EXPECT_EQ(set.usage(), "Usage of own:\n  -h\thost\n");
}

TEST(FlagSet, RecordsWhichFlagsWereSet) {
  Fixture f;
  std::string output;
  // "-x=" sets x to the empty string, which equals its default, yet it still counts as set.
  ASSERT_TRUE(f.set.parse({"-x="}, output).ok());
  EXPECT_TRUE(f.set.wasSet("x"));
  EXPECT_FALSE(f.set.wasSet("config"));
  EXPECT_FALSE(f.set.wasSet("nope"));
}

}  // namespace
}  // namespace bridge
