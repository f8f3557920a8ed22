#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velk::util {
namespace {

using namespace std::string_literals;

TEST(Text, FoldingTouchesOnlyAsciiLetters) {
  const std::string mixed = "aZ09-_@[`{\xc3\x89\xff"s;
  EXPECT_EQ(ToLower(mixed), "az09-_@[`{\xc3\x89\xff"s);
  EXPECT_EQ(ToUpper(mixed), "AZ09-_@[`{\xc3\x89\xff"s);
  EXPECT_EQ(ToLower(""), "");
  EXPECT_EQ(ToUpper(std::string_view("a\0b", 3)), std::string("A\0B", 3));
  for (int c = 0; c < 256; c++) {
    const char ch = static_cast<char>(c);
    const char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : ch;
    EXPECT_EQ(LowerByte(ch), want) << c;
  }
}

TEST(Text, TrimDropsTheGivenBytesAtBothEnds) {
  struct Case {
    std::string_view text, drop, want;
  };
  const Case cases[] = {
      {"  a b \t", kBlanks, "a b"},
      {"\v\fx\r\n", kBlanks, "x"},
      {" \t\r\n", kBlanks, ""},
      {"", kBlanks, ""},
      {"\vx\f", " \t\r\n", "\vx\f"},
      {"--x--", "-", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.drop), c.want) << '"' << c.text << '"';
  EXPECT_EQ(Trim(" y "), "y");
}

TEST(Text, SplitKeepsEmptyPieces) {
  struct Case {
    std::string_view text, sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {",", ",", {"", ""}},
      {"k=v\r\nx\r\n", "\r\n", {"k=v", "x", ""}},
      {"a\rb\r\nc", "\r\n", {"a\rb", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.text, c.sep), c.want) << '"' << c.text << '"';
    if (c.sep.size() == 1) {
      EXPECT_EQ(Split(c.text, c.sep[0]), c.want) << '"' << c.text << '"';
      const auto views = SplitViews(c.text, c.sep[0]);
      EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), c.want) << '"' << c.text << '"';
    }
  }
}

TEST(Text, SplitViewsPointIntoTheText) {
  const std::string_view text = "one two";
  const auto views = SplitViews(text, ' ');
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].data(), text.data());
  EXPECT_EQ(views[1].data(), text.data() + 4);
}

}  // namespace
}  // namespace velk::util
