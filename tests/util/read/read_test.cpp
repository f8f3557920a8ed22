/*
 * Checks how settings get from text into typed fields: the single-value parsers first, then the
 * three passes that fill a record from defaults, environment variables and a configuration file.
 * The passes work on a table of FieldRef rows that point into a Rec, so a test looks at the record
 * to see what was written. The file pass takes two calls in order: SetupConfig turns lines into a
 * map, then SetDudod applies that map to the fields. Errors here are texts, and an empty one means
 * success.
 */
#include "util/read/read.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>

namespace velk::read {
namespace {

// Sets an environment variable for the scope and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid once the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // An empty old_ means the variable was absent, so it is removed again rather than left set to an
  // empty text. The environment pass treats those two states differently.
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// One member for each kind of field the table in refs describes.
struct Rec {
  std::string text;
  int64_t num = 0;
  bool flag = false;
  float f = 0;
  Duration d{0};
  StringList list;
  StringMap table;
};

// The rows point into r, so r must outlive the returned table. Row order matters too: the
// environment test reaches Num as f[1]. The two parameters set the defaults of Text and List; the
// other rows have none.
std::vector<FieldRef> refs(Rec& r, std::string_view dText = "", std::string_view dList = "") {
  return {
      {"Text", Kind::String, &r.text, dText, "READ_T_TEXT", "text", ""},
      {"Num", Kind::Int64, &r.num, "", "READ_T_NUM", "num", ""},
      {"Flag", Kind::Bool, &r.flag, "", "READ_T_FLAG", "flag", ""},
      {"F", Kind::Float32, &r.f, "", "READ_T_F", "", ""},
      {"D", Kind::Duration, &r.d, "", "READ_T_D", "", ""},
      {"List", Kind::StringList, &r.list, dList, "READ_T_LIST", "list", ""},
      {"Table", Kind::StringMap, &r.table, "", "READ_T_TABLE", "Rename-Command", ""},
  };
}

// The prefix picks the base: "010" is octal and gives 8, "0x1F" gives 31, and "09" fails because 9
// is no octal digit. Blanks around the number are refused, not trimmed.
TEST(ReadParse, Integers) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"010", true, 8},          {"0x1F", true, 31},      {"0o17", true, 15},   {"0b101", true, 5},
      {"-12", true, -12},        {"+7", true, 7},         {"0", true, 0},       {"", false, 0},
      {"abc", false, 0},         {"0x", false, 0},        {"09", false, 0},     {"1.5", false, 0},
      {"9223372036854775807", true, INT64_MAX},           {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},          {" 1", false, 0},
  };
  for (auto& c : cases) {
    // Starts at a value no row expects, so a parser that reports success without writing is caught
    // even where the answer is 0.
    int64_t v = -99;
    Error e = ParseInt(c.in, 64, &v);
    EXPECT_EQ(e.empty(), c.ok) << c.in << ": " << e;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
    if (!c.ok) {
      EXPECT_NE(e.find(c.in), std::string::npos) << "error names the text: " << e;
    }
  }
  int64_t v = 0;
  // The width limits the accepted range, not the type of the result: 8 bits allow -128 to 127,
  // still stored in an int64_t.
  EXPECT_FALSE(ParseInt("128", 8, &v).empty());
  EXPECT_TRUE(ParseInt("-128", 8, &v).empty());
  uint64_t u = 0;
  EXPECT_FALSE(ParseUint("-1", 64, &u).empty());
  EXPECT_TRUE(ParseUint("18446744073709551615", 64, &u).empty());
  EXPECT_EQ(u, UINT64_MAX);
}

// Base ten only, unlike ParseInt: a leading zero means nothing, so "007" is 7, and "0x10" is an
// error.
TEST(ReadParse, Decimal) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {{"900", true, 900}, {"-5", true, -5}, {"+5", true, 5},  {"0x10", false, 0},
               {"", false, 0},     {"1 ", false, 0}, {"007", true, 7}, {"9223372036854775808", false, 0},
               {"-9223372036854775808", true, INT64_MIN}};
  for (auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseDecimal(c.in, &v).empty(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(ReadParse, BoolsFloatsDurations) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool b = false;
    EXPECT_TRUE(ParseBool(t, &b).empty() && b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    // Starts as the opposite of the expected answer, so the check also proves that the value was
    // written.
    bool b = true;
    EXPECT_TRUE(ParseBool(t, &b).empty() && !b) << t;
  }
  for (const char* t : {"yes", "tRUE", "", "2"}) {
    bool b = false;
    EXPECT_FALSE(ParseBool(t, &b).empty()) << t;
  }
  double d = 0;
  EXPECT_TRUE(ParseFloat("10.5", 64, &d).empty());
  EXPECT_EQ(d, 10.5);
  // The largest float is about 3.4e38, so the same text fails at 32 bits and passes at 64.
  EXPECT_FALSE(ParseFloat("1e39", 32, &d).empty()) << "beyond float range";
  EXPECT_TRUE(ParseFloat("1e39", 64, &d).empty());
  EXPECT_FALSE(ParseFloat("abc", 64, &d).empty());
  EXPECT_FALSE(ParseFloat(" 1", 64, &d).empty());
  // A number other than 0 is never read as 0; a smaller float than 0's
  // neighbour is kept, and 0 written small is 0.
  EXPECT_FALSE(ParseFloat("1e-50", 32, &d).empty()) << "below the smallest float";
  EXPECT_TRUE(ParseFloat("1e-50", 64, &d).empty());
  EXPECT_FALSE(ParseFloat("1e-400", 64, &d).empty()) << "below the smallest double";
  // Rounds to the smallest subnormal float, about 1.4e-45, and so does not become 0.
  EXPECT_TRUE(ParseFloat("1e-45", 32, &d).empty());
  EXPECT_TRUE(ParseFloat("0e-400", 32, &d).empty());
  EXPECT_EQ(d, 0);
  float f = 1;
  EXPECT_FALSE(ToFloat32(-1e-50, "-1e-50", &f).empty());
  EXPECT_EQ(f, 1) << "a refusal writes nothing";
  EXPECT_TRUE(ToFloat32(0, "0", &f).empty());
  EXPECT_EQ(f, 0);

  // Counts are nanoseconds: "1h2m3s" is 3600 + 120 + 3 = 3723 seconds. A number needs a unit
  // unless it is 0, and a total too large for 64 bits is refused.
  struct Case {
    const char* in;
    bool ok;
    int64_t ns;
  } cases[] = {{"0s", true, 0},          {"0", true, 0},
               {"199s", true, 199000000000}, {"1h2m3s", true, 3723000000000},
               {"1.5s", true, 1500000000}, {"-2ms", true, -2000000},
               {"300us", true, 300000},    {"5", false, 0},
               {"", false, 0},             {"1x", false, 0},
               {".s", false, 0},           {"9999999999h", false, 0}};
  for (auto& c : cases) {
    Duration v{-1};
    EXPECT_EQ(ParseDuration(c.in, &v).empty(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v.count(), c.ns) << c.in;
    }
  }
  // Only the round trip is fixed here, not the text FormatDuration chooses. The values cover zero,
  // whole seconds, a fraction of a unit, single nanoseconds and a negative hour.
  for (int64_t ns : {int64_t{0}, int64_t{5000000000}, int64_t{1500000}, int64_t{7}, int64_t{-3600000000000}}) {
    Duration back{-1};
    ASSERT_TRUE(ParseDuration(FormatDuration(Duration{ns}), &back).empty()) << ns;
    EXPECT_EQ(back.count(), ns);
  }
}

TEST(ReadPasses, DefaultPass) {
  Rec r;
  auto f = refs(r, "", "0.0.0.0");
  ASSERT_EQ(SetDefault(f), "");
  EXPECT_EQ(r.list, StringList{"0.0.0.0"});
  EXPECT_EQ(r.text, "") << "an empty default leaves the zero value";
  Rec r2;
  auto f2 = refs(r2, "hello", " a , ,b ");
  ASSERT_EQ(SetDefault(f2), "");
  EXPECT_EQ(r2.text, "hello");
  EXPECT_EQ(r2.list, (StringList{"a", "b"})) << "items trimmed, empties dropped";
}

TEST(ReadPasses, EnvironmentPass) {
  Rec r;
  // The fields start filled so that the blocks below can tell a field that was overwritten from
  // one left alone.
  r.text = "keep";
  r.list = {"x"};
  auto f = refs(r);
  {
    ScopedEnv t("READ_T_TEXT", "");
    ScopedEnv l("READ_T_LIST", "");
    ASSERT_EQ(Set(f), "");
    EXPECT_EQ(r.text, "") << "present but empty empties a text";
    EXPECT_EQ(r.list, StringList{"x"}) << "an empty list text leaves the list";
  }
  {
    ScopedEnv l("READ_T_LIST", "127.0.0.1, ::1");
    ScopedEnv m("READ_T_TABLE", "FLUSHALL=,CONFIG=cfg");
    ScopedEnv d("READ_T_D", "5s");
    ScopedEnv b("READ_T_FLAG", "true");
    ASSERT_EQ(Set(f), "");
    EXPECT_EQ(r.list, (StringList{"127.0.0.1", "::1"}));
    // A pair may have an empty value after the "=", as FLUSHALL has here.
    EXPECT_EQ(r.table, (StringMap{{"FLUSHALL", ""}, {"CONFIG", "cfg"}}));
    EXPECT_EQ(r.d, std::chrono::seconds(5));
    EXPECT_TRUE(r.flag);
  }
  {
    // "b" has no "=", so c is never reached, yet the pass reports success. The entries from the
    // block before are gone: the table is replaced, not added to.
    ScopedEnv m("READ_T_TABLE", "a=1,b,c=3");
    ASSERT_EQ(Set(f), "");
    EXPECT_EQ(r.table, (StringMap{{"a", "1"}})) << "reading stops at the first bad pair";
  }
  {
    // For a number, present but empty is an error, where a text is emptied and a list is left
    // alone.
    ScopedEnv n("READ_T_NUM", "");
    Error e = Set(f);
    EXPECT_EQ(e.rfind("error setting \"Num\": ", 0), 0u) << e;
    // A field that says what it takes has it told.
    f[1].allows = "1 to 9";
    EXPECT_TRUE(Set(f).ends_with("\": invalid syntax (Num allows 1 to 9)")) << Set(f);
    // Later blocks share this table, so the row is put back as it was.
    f[1].allows = {};
  }
  {
    ScopedEnv n("READ_T_NUM", "0x10");
    // A null value removes the variable for this block, whatever the surrounding environment
    // holds.
    ScopedEnv x("READ_T_TEXT", nullptr);
    r.text = "stays";
    ASSERT_EQ(Set(f), "");
    EXPECT_EQ(r.num, 16);
    EXPECT_EQ(r.text, "stays") << "an absent variable leaves the field";
  }
}

TEST(ReadPasses, ConfPass) {
  Rec r;
  auto f = refs(r);
  StringMap t;
  std::istringstream in(
      "num 6359\n"
      "NUM 6360\n"
      "list 900 1\n"
      "list 300 10\n"
      "text \"/data\"\n"
      "rename-command FLUSHALL fa CONFIG cfg\n");
  ASSERT_EQ(SetupConfig(in, &t), "");
  // Keys are lower-cased, so "num" and "NUM" share one entry, and repeated lines are joined with a
  // newline in file order. The fields depend on that newline to tell lines apart.
  EXPECT_EQ(t["num"], "6359\n6360");
  ASSERT_EQ(SetDudod(t, f), "");
  EXPECT_EQ(r.num, 6360) << "a scalar takes the last line";
  // Two lines of two words each become four items in one flat list.
  EXPECT_EQ(r.list, (StringList{"900", "1", "300", "10"}));
  EXPECT_EQ(r.text, "/data");
  // The classic key is looked up lower-cased.
  EXPECT_EQ(r.table, (StringMap{{"FLUSHALL", "fa"}, {"CONFIG", "cfg"}}));

  StringMap t2{{"text", "one\ntwo three"}, {"rename-command", "a b c"}};
  Rec r2;
  // Filled beforehand, so that leaving the table alone can be told from emptying it.
  r2.table = {{"k", "v"}};
  auto f2 = refs(r2);
  ASSERT_EQ(SetDudod(t2, f2), "");
  EXPECT_EQ(r2.text, "two three") << "a text takes the words of its last line";
  EXPECT_EQ(r2.table, (StringMap{{"k", "v"}})) << "an odd word count leaves the table";

  // Lists and tables take the words of every line.
  StringMap t3{{"list", "900 1\n300 10"}, {"rename-command", "a b\nc d"}};
  Rec r3;
  auto f3 = refs(r3);
  ASSERT_EQ(SetDudod(t3, f3), "");
  EXPECT_EQ(r3.list, (StringList{"900", "1", "300", "10"}));
  EXPECT_EQ(r3.table, (StringMap{{"a", "b"}, {"c", "d"}}));
}

TEST(ReadLineReader, SkippedAndKeptLines) {
  struct Case {
    const char* text;
    StringMap want;
  } cases[] = {
      {" port 1\n", {}},                          // begins with a blank
      {"port\t1\n", {}},                          // only a tab separates
      {"   \n", {}},                              // blanks only
      {"   # port 1\n", {}},                      // comment after blanks
      {"# port 1\n", {}},                         // comment
      {"port \n", {}},                            // blank is the last character
      {"port 1\r\n", {{"port", "1"}}},            // CR dropped
      {"Bind 127.0.0.1 ::1", {{"bind", "127.0.0.1 ::1"}}},
      {"dir   \"/data\"  \n", {{"dir", "/data"}}},
  };
  for (auto& c : cases) {
    std::istringstream in(c.text);
    StringMap got;
    // A skipped line is not an error: the call succeeds and the map just lacks the entry.
    ASSERT_EQ(SetupConfig(in, &got), "") << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(ReadLineReader, OverlongLineFails) {
  // The two lengths bracket the limit on a line without fixing its exact value: 70,000 characters
  // of value fail, while 60,000 are kept whole.
  std::string big = "k " + std::string(70000, 'x') + "\n";
  std::istringstream in(big);
  StringMap got;
  EXPECT_NE(SetupConfig(in, &got), "");
  std::string ok = "k " + std::string(60000, 'x') + "\n";
  std::istringstream in2(ok);
  EXPECT_EQ(SetupConfig(in2, &got), "");
  EXPECT_EQ(got["k"].size(), 60000u);
}

// Words are paired in order into the "key=value,key=value" form that the environment pass reads
// for a table. An odd count has no full pairing and gives an empty text, not a partial one.
TEST(ReadToMapValues, Pairs) {
  EXPECT_EQ(ToMapValues(""), "");
  EXPECT_EQ(ToMapValues("a b c"), "");
  EXPECT_EQ(ToMapValues("a b c d"), "a=b,c=d");
}

}  // namespace
}  // namespace velk::read
