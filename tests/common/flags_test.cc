/*
 * Runs FlagSet over argument lists and compares the outcome, the values it stored and the error
 * text, then checks the usage text. Make registers the same three flags for both tests and binds
 * them to a Vars the caller owns, so parsed values are read from that struct and not from the set.
 */
#include <gtest/gtest.h>

#include "common/flags.h"

namespace {

struct Vars {
  std::string data, panel;
  bool native = false;
};

// The returned set still writes through pointers into v when Parse runs, so v has to outlive it.
common::FlagSet Make(Vars& v) {
  common::FlagSet fs("prog");
  fs.String(&v.data, "data", "./data", "data directory");
  fs.String(&v.panel, "panel", ":8443", "panel address");
  fs.Bool(&v.native, "native-inbound", false, "native mode");
  return fs;
}

TEST(Flags, ParsingRules) {
  using O = common::FlagSet::Outcome;
  // The value columns are compared only for kOk and err only for kError, so the other rows leave
  // them blank.
  struct Case {
    std::vector<std::string> args;
    O want;
    std::string data, panel;
    bool native;
    std::string err;
  } cases[] = {
      {{}, O::kOk, "./data", ":8443", false, ""},
      {{"-data", "/x"}, O::kOk, "/x", ":8443", false, ""},
      {{"--data=/y", "-panel="}, O::kOk, "/y", "", false, ""},
      {{"-native-inbound"}, O::kOk, "./data", ":8443", true, ""},
      {{"--native-inbound=false"}, O::kOk, "./data", ":8443", false, ""},
      {{"-native-inbound=TRUE", "-data", "-x"}, O::kOk, "-x", ":8443", true, ""},
      {{"-data"}, O::kError, "", "", false, "flag needs an argument: -data"},
      {{"-bogus"}, O::kError, "", "", false, "flag provided but not defined: -bogus"},
      {{"-native-inbound=maybe"}, O::kError, "", "", false,
       "invalid boolean value \"maybe\" for -native-inbound: parse error"},
      {{"---data", "x"}, O::kError, "", "", false, "bad flag syntax: ---data"},
      {{"-h"}, O::kHelp, "", "", false, ""},
      {{"--help"}, O::kHelp, "", "", false, ""},
      {{"-data", "/z", "rest", "-panel", "p"}, O::kOk, "/z", ":8443", false, ""},
      {{"--", "-data", "q"}, O::kOk, "./data", ":8443", false, ""},
  };
  for (const auto& c : cases) {
    // A fresh Vars for each case keeps one row's values from leaking into the next.
    Vars v;
    auto fs = Make(v);
    auto got = fs.Parse(c.args);
    ASSERT_EQ(got, c.want) << ::testing::PrintToString(c.args);
    if (got == O::kOk) {
      EXPECT_EQ(v.data, c.data);
      EXPECT_EQ(v.panel, c.panel);
      EXPECT_EQ(v.native, c.native);
    }
    if (got == O::kError) { EXPECT_EQ(fs.ErrorText(), c.err); }
  }
}

TEST(Flags, UsageLayout) {
  Vars v;
  auto fs = Make(v);
  // Flags come out in name order, not in the order Make registers them, and a false boolean shows
  // no default.
  EXPECT_EQ(fs.Usage(),
            "Usage of prog:\n"
            "  -data string\n    \tdata directory (default \"./data\")\n"
            "  -native-inbound\n    \tnative mode\n"
            "  -panel string\n    \tpanel address (default \":8443\")\n");
}

}  // namespace
