/*
 * Checks Lua patterns end to end and stage by stage. Table tests pass rows through runCases, which
 * calls Find and compares its result, flattened to one string by render, with the wanted text. Two
 * tests look inside instead, at the tree from parsePattern and the instruction order from
 * compilePattern. The later tests push nesting depth, subject length and early stopping. No state
 * is shared between tests, so they can run in any order.
 */
#include "lua/pm/pm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace velk::pm {
namespace {

// "[s,e)" per match followed by "{s,e}" per capture or "{@n}" for a position
// capture; matches separated by blanks. An error gives "error: <text>".
std::string render(const FindResult& r) {
  // An error hides any matches, and an empty result means no error and no match. The tables rely
  // on this to tell "" from "error: ...".
  if (r.err) return "error: " + r.err->Text();
  std::string out;
  for (const MatchData& m : r.matches) {
    if (!out.empty()) out += ' ';
    out += "[" + std::to_string(m.Capture(0)) + "," + std::to_string(m.Capture(1)) + ")";
    // Slots 0 and 1 hold the whole match, so captures start at 2. A position capture also takes
    // two slots, but only its first is printed, and that value counts from 1: "()a()" on "xa"
    // gives {@2}{@3} beside the zero-based [1,2).
    for (size_t i = 2; i + 1 < m.CaptureLength(); i += 2) {
      if (m.IsPosCapture(i)) {
        out += "{@" + std::to_string(m.Capture(i)) + "}";
      } else {
        out += "{" + std::to_string(m.Capture(i)) + "," + std::to_string(m.Capture(i + 1)) + "}";
      }
    }
  }
  return out;
}

// The subject is a std::string so that it can hold NUL bytes; the pattern ends at its first NUL. A
// limit of -1 means no cap, and 0 asks for no matches.
struct FindCase {
  const char* pattern;
  std::string subject;
  int64_t offset;
  int64_t limit;
  const char* want;
};

void runCases(const std::vector<FindCase>& cases) {
  for (const FindCase& k : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the streamed text
    // says which row it was.
    EXPECT_EQ(render(Find(k.pattern, k.subject, k.offset, k.limit)), k.want)
        << "pattern '" << k.pattern << "' subject '" << k.subject << "' offset " << k.offset
        << " limit " << k.limit;
  }
}

// An empty match must still move the search on. "a*" on "baaa" matches empty at 0, takes [1,4),
// then matches empty at the end, 4. An offset equal to the length can therefore still match, while
// one past it finds nothing.
TEST(PmFind, SearchOffsetsAndLimits) {
  runCases({
      {"a*", "baaa", 0, -1, "[0,0) [1,4) [4,4)"},
      {"a", "aaa", 0, 1, "[0,1)"},
      {"a", "aaa", 0, 2, "[0,1) [1,2)"},
      {"a", "aaa", 0, 0, ""},
      {"a", "aaa", 1, -1, "[1,2) [2,3)"},
      {"a*", "aa", 2, -1, "[2,2)"},
      {"a*", "aa", 3, -1, ""},
      {"a", "ba", -5, 1, "[1,2)"},
      {"%a+", "one two", 0, -1, "[0,3) [4,7)"},
      {"", "ab", 0, -1, "[0,0) [1,1) [2,2)"},
      {"x", "", 0, -1, ""},
  });
}

// '^' ties the match to the starting offset, not to byte 0, so "^b" matches "ab" from offset 1. It
// also stops the search after one match. Away from the pattern's two ends, '^' and '$' are plain
// bytes.
TEST(PmFind, Anchors) {
  runCases({
      {"^a", "ba", 0, -1, ""},
      {"^b", "ab", 1, -1, "[1,2)"},
      {"^a", "aaa", 0, -1, "[0,1)"},
      {"a$", "aa", 0, -1, "[1,2)"},
      {"a$b", "a$b", 0, -1, "[0,3)"},
      {"$a", "x$a", 0, -1, "[1,3)"},
      {"$", "abc", 0, -1, "[3,3)"},
      {"^$", "", 0, -1, "[0,0)"},
      {"^$", "a", 0, -1, ""},
      {"(^a)", "x^a", 0, -1, "[1,3){1,3}"},
      {"^a*$", "aaab", 0, -1, ""},
      {"^a*$", "aaa", 0, -1, "[0,3)"},
  });
}

// Quantifiers give bytes back when the rest fails: "(.*)x" on "axbx" first takes all four bytes,
// then retreats to {0,3} so that x fits at 3. They apply to a single byte or class only, so after
// a group, after %b() or after another quantifier the sign is literal.
TEST(PmFind, QuantifiersBacktrack) {
  runCases({
      {"a-b", "aaab", 0, 1, "[0,4)"},
      {"(a*)", "aaa", 0, 1, "[0,3){0,3}"},
      {"(a-)", "aaa", 0, 1, "[0,0){0,0}"},
      {"(a+)", "baa", 0, 1, "[1,3){1,3}"},
      {"a?b", "ab", 0, 1, "[0,2)"},
      {"xa?a", "xa", 0, 1, "[0,2)"},
      {"(.*)x", "axbx", 0, 1, "[0,4){0,3}"},
      {"(.-)x", "axbx", 0, 1, "[0,2){0,1}"},
      {"(.-)$", "abc", 0, 1, "[0,3){0,3}"},
      {"a+a+a", "aaaa", 0, 1, "[0,4)"},
      {"*a", "**a", 0, -1, "[1,3)"},
      {"(a)*", "a*", 0, -1, "[0,2){0,1}"},
      {"a**", "a**", 0, -1, "[0,2) [2,3)"},
      {"%b()+", "()+", 0, -1, "[0,3)"},
  });
}

// Pins the odd corners as well as the usual rules. %f is a literal f, so "%f[%a]" needs an f
// followed by a letter. A ']' placed first in a set is a member, and a '-' at either edge is
// literal. A lone '%' at the end matches nothing, but inside an open set it is an error.
TEST(PmFind, ClassesAndSets) {
  runCases({
      {"%p+", "12!?a", 0, 1, "[2,4)"},
      {"%P+", "!ab12.", 0, 1, "[1,5)"},
      {"[%a-z]", "abz-%", 0, -1, ""},
      {"[a-%d]", "a5-", 0, -1, ""},
      {"[a-]", "xa-", 0, -1, "[1,2) [2,3)"},
      {"[]]", "a]", 0, -1, "[1,2)"},
      {"[%]]", "a]", 0, -1, "[1,2)"},
      {"[^%d]", "1a2", 0, -1, "[1,2)"},
      {"[a-c]+", "xbcay", 0, -1, "[1,4)"},
      {"[^a-c]+", "abxyc", 0, -1, "[2,4)"},
      {"[-a]+", "x-a-", 0, -1, "[1,4)"},
      {"[.]", "a.", 0, -1, "[1,2)"},
      {"[[]", "a[", 0, -1, "[1,2)"},
      {"]", "a]", 0, -1, "[1,2)"},
      {"%.", "a.", 0, -1, "[1,2)"},
      {"%%", "a%", 0, -1, "[1,2)"},
      {".", std::string("\0", 1), 0, -1, "[0,1)"},
      {"%z", std::string("a\0", 2), 0, -1, "[1,2)"},
      {"%f", "xf", 0, -1, "[1,2)"},
      {"%f[%a]", "f1fa", 0, -1, "[2,4)"},
      {"%F", "fF", 0, -1, "[1,2)"},
      {"a%", "a%", 0, -1, ""},
      {"[%", "x", 0, -1, "error: unexpected EOS at EOS"},
  });
}

// Each byte of yes must match the class on its own, and each byte of no must not. The samples sit
// at the edges of the ranges, such as '@' and '[' around A to Z.
struct ClassCase {
  const char* pattern;
  std::string yes;
  std::string no;
};

TEST(PmFind, ClassLetters) {
  const std::vector<ClassCase> cases = {
      {"%a", "azAZ", "09@[`{"},
      {"%A", "09@[`{", "azAZ"},
      {"%c", std::string("\x00\x1f\x7f", 3), " a~"},
      {"%d", "0189", "/:a"},
      {"%D", "/:a", "0189"},
      {"%l", "amz", "AZ`{"},
      {"%p", "!/:@[`{~", "09azAZ \x7f"},
      {"%s", " \t\n\v\f\r", "a\x08\x0e"},
      {"%S", "a\x08", " \t"},
      {"%u", "AMZ", "az@["},
      {"%w", "09azAZ", "_ @"},
      {"%x", "09afAF", "gG/"},
      {"%X", "gG/", "09afAF"},
      {"%z", std::string("\0", 1), "0a"},
      {"%Z", "0a", std::string("\0", 1)},
  };
  for (const ClassCase& k : cases) {
    for (char c : k.yes) {
      // The byte is printed as an int because many of the samples are control characters.
      EXPECT_EQ(render(Find(k.pattern, std::string(1, c), 0, 1)), "[0,1)") << k.pattern << " byte " << int(c);
    }
    for (char c : k.no) {
      EXPECT_EQ(render(Find(k.pattern, std::string(1, c), 0, 1)), "") << k.pattern << " byte " << int(c);
    }
  }
}

// Matching works on bytes, not characters: the two bytes of one UTF-8 letter both count as
// non-letters, so "%A+" covers [0,2).
TEST(PmFind, HighBytes) {
  runCases({
      {"\xff+", "a\xff\xff", 0, -1, "[1,3)"},
      {"[\x80-\xff]+", "a\x80\x90z", 0, -1, "[1,3)"},
      {"%A+", "\xc3\xa9", 0, -1, "[0,2)"},
  });
}

// Groups are numbered by their opening parenthesis, so in "((a)%2)" the inner one is 2 and already
// closed when it is used. In "(a*)b%1$" on "aaba", start 0 fails for every length of a*, and start
// 1 gives {1,2}. A reference to a position capture consumes nothing.
TEST(PmFind, CapturesAndBackReferences) {
  runCases({
      {"(a)(b)%2%1", "abba", 0, -1, "[0,4){0,1}{1,2}"},
      {"(a(b))", "ab", 0, 1, "[0,2){0,2}{1,2}"},
      {"((a)%2)", "aa", 0, 1, "[0,2){0,2}{0,1}"},
      {"(%a+) %1", "ab ab ac ac", 0, -1, "[0,5){0,2} [6,11){6,8}"},
      {"(a*)b%1", "aabaa", 0, 1, "[0,5){0,2}"},
      {"(a*)b%1$", "aaba", 0, 1, "[1,4){1,2}"},
      {"()", "abc", 1, 1, "[1,1){@2}"},
      {"a()b", "ab", 0, 1, "[0,2){@2}"},
      {"()a()", "xa", 0, 1, "[1,2){@2}{@3}"},
      {"()%1a", "a", 0, 1, "[0,1){@1}"},
      {"(a)%1", "ab", 0, -1, ""},
  });
}

// An opener that never balances only fails at that start: "((a)" is retried from 1. With equal
// delimiters, as in %b"", the second quote has to close rather than nest deeper.
TEST(PmFind, Balanced) {
  runCases({
      {"%b()", "a(b(c)d)e", 0, -1, "[1,8)"},
      {"%b()", "((a)", 0, -1, "[1,4)"},
      {"%bxy", "x(xyy)y", 0, -1, "[0,5)"},
      {"%b\"\"", "x\"ab\"c", 0, -1, "[1,5)"},
      {"%b()", "(()", 0, -1, "[1,3)"},
      {"%b(", "(a(", 0, -1, ""},
      {"%b", "b", 0, -1, ""},
      {"(%b{})", "{a}{b}", 0, -1, "[0,3){0,3} [3,6){3,6}"},
  });
}

// Places are zero-based offsets in the pattern. References to a group that doesn't exist or is
// still open carry no place.
TEST(PmFind, Errors) {
  runCases({
      {"%0", "a", 0, -1, "error: invalid capture index at 0"},
      {"ab%0", "a", 0, -1, "error: invalid capture index at 2"},
      {"(a)%2", "a", 0, -1, "error: invalid capture index"},
      {"%1", "a", 0, -1, "error: invalid capture index"},
      {"(a%1)", "aa", 0, -1, "error: invalid capture index"},
      {"((a)%1)", "aa", 0, -1, "error: invalid capture index"},
      {"[a", "a", 0, -1, "error: unexpected EOS at 1"},
      {"[", "a", 0, -1, "error: unexpected EOS at 0"},
      {"[]", "a", 0, -1, "error: unexpected EOS at 1"},
      {"[a-", "a", 0, -1, "error: unexpected EOS at 2"},
      {"(ab", "ab", 0, -1, "error: unfinished capture at EOS"},
      {"((a)", "a", 0, -1, "error: unfinished capture at EOS"},
      {"(", "", 0, -1, "error: unfinished capture at EOS"},
      {"ab)", "ab)", 0, -1, "error: invalid ')' at 1"},
      {")", "", 0, -1, "error: invalid ')' at 0"},
      {"(a))", "a", 0, -1, "error: invalid ')' at 2"},
      // Pattern errors are reported even when no match is wanted.
      {"(", "a", 0, 0, "error: unfinished capture at EOS"},
  });
}

TEST(PmError, Text) {
  // The parentheses around Error{...} keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ((Error{UNKNOWN, "m"}).Text(), "m");
  EXPECT_EQ((Error{EOS, "m"}).Text(), "m at EOS");
  EXPECT_EQ((Error{7, "m"}).Text(), "m at 7");
}

TEST(PmParse, TreeShape) {
  PatternTree t;
  ASSERT_FALSE(parsePattern("^a*(b()%1)%bxy[^c-e]$", &t));
  const Pattern& root = t.nodes[t.root];
  EXPECT_TRUE(root.MustHead);
  EXPECT_TRUE(root.MustTail);
  // The anchors become flags on the root, not nodes, which leaves four: a*, the group, %bxy and
  // the set. Children are indices into t.nodes, so the count is asserted before they are used.
  ASSERT_EQ(root.Patterns.size(), 4u);
  const Pattern& rep = t.nodes[root.Patterns[0]];
  EXPECT_EQ(rep.kind, PatternKind::Repeat);
  EXPECT_EQ(rep.Type, '*');
  const Pattern& cap = t.nodes[root.Patterns[1]];
  ASSERT_EQ(cap.kind, PatternKind::Cap);
  const Pattern& body = t.nodes[cap.Body];
  ASSERT_EQ(body.Patterns.size(), 3u);
  EXPECT_EQ(t.nodes[body.Patterns[1]].kind, PatternKind::PosCap);
  EXPECT_EQ(t.nodes[body.Patterns[2]].N, 1);
  const Pattern& brace = t.nodes[root.Patterns[2]];
  EXPECT_EQ(brace.kind, PatternKind::Brace);
  EXPECT_EQ(brace.Begin, 'x');
  EXPECT_EQ(brace.End, 'y');
  const Class& set = t.nodes[root.Patterns[3]].cls;
  EXPECT_EQ(set.kind, ClassKind::Set);
  EXPECT_TRUE(set.IsNot);
  ASSERT_EQ(set.Classes.size(), 1u);
  EXPECT_EQ(set.Classes[0].kind, ClassKind::Range);
  // Matches already applies the negation: 'b' lies outside c-e and is accepted, 'd' lies inside
  // and is refused.
  EXPECT_TRUE(set.Matches('b'));
  EXPECT_FALSE(set.Matches('d'));
}

TEST(PmCompile, AlternativesOrder) {
  // Greedy quantifiers try one more byte first; the lazy one tries to stop.
  PatternTree t;
  ASSERT_FALSE(parsePattern("a*b-", &t));
  const Program p = compilePattern(t);
  ASSERT_EQ(p.insts.size(), 9u);
  // Operand1 is the branch tried first. For a* that is the body at 2, with the exit at 4; for b-
  // it is the exit at 7, with the body at 5.
  EXPECT_EQ(p.insts[1].OpCode, opSplit);
  EXPECT_EQ(p.insts[1].Operand1, 2);
  EXPECT_EQ(p.insts[1].Operand2, 4);
  EXPECT_EQ(p.insts[4].OpCode, opSplit);
  EXPECT_EQ(p.insts[4].Operand1, 7);
  EXPECT_EQ(p.insts[4].Operand2, 5);
  EXPECT_EQ(p.insts[8].OpCode, opMatch);
}

TEST(PmFind, DeepNestingUsesNoNativeRecursion) {
  const int depth = 50000;
  std::string pat(depth, '(');
  pat += 'a';
  pat.append(depth, ')');
  FindResult r = Find(pat, "xa", 0, 1);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.matches.size(), 1u);
  // Two slots for each of the 50000 groups plus two for the whole match make 100002. The innermost
  // group opens last, so it owns the final pair, and it holds the 'a' at [1,2).
  EXPECT_EQ(r.matches[0].CaptureLength(), size_t(2 * depth + 2));
  EXPECT_EQ(r.matches[0].Capture(2 * depth), 1u);
  EXPECT_EQ(r.matches[0].Capture(2 * depth + 1), 2u);

  EXPECT_EQ(render(Find(std::string(depth, '('), "a", 0, 1)), "error: unfinished capture at EOS");
}

TEST(PmFind, LongSubjectBacktracksOnHeap) {
  const std::string subject(1 << 20, 'a');
  EXPECT_EQ(render(Find("(.*)", subject, 0, 1)), "[0,1048576){0,1048576}");
  EXPECT_EQ(render(Find("a-$", subject, 0, 1)), "[0,1048576)");
  // The greedy run takes the whole subject and then gives back every byte in search of a b. The
  // '^' keeps this to one start; without it the work would be quadratic.
  EXPECT_EQ(render(Find("^.*b", subject, 0, 1)), "");
}

TEST(PmFind, CheckCallbackStopsLongMatch) {
  const std::string subject(1 << 18, 'a');
  int calls = 0;
  // Quadratic work: every start position scans to the end.
  auto stopper = [&calls] {
    // Throwing is the only way this callback can end the search, so the exception has to pass out
    // through Find. The count of exactly 3 shows that it isn't called again afterwards.
    if (++calls == 3) throw std::runtime_error("killed");
  };
  EXPECT_THROW(Find("(.-)b", subject, 0, -1, stopper), std::runtime_error);
  EXPECT_EQ(calls, 3);

  // The counter must restart, since the stopper throws only when it equals 3.
  calls = 0;
  EXPECT_THROW(Find("%b()", std::string(1 << 18, '('), 0, -1, stopper), std::runtime_error);

  int counted = 0;
  FindResult r = Find("a*", subject, 0, -1, [&counted] { ++counted; });
  ASSERT_FALSE(r.err);
  // One match covers all the bytes and one is empty at the end.
  EXPECT_EQ(r.matches.size(), 2u);
  EXPECT_GT(counted, 0);
}

TEST(PmFind, SubjectTooLong) {
  const size_t size = size_t{1} << 31;
  // Maps 2 GiB of address space without reserving memory for it. The length has to be refused
  // before the bytes are scanned.
  void* mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  const std::string_view subject(static_cast<const char*>(mem), size);
  EXPECT_EQ(render(Find("a", subject, 0, 1)), "error: subject too long");
  EXPECT_EQ(render(Find("a", subject.substr(0, kMaxSubjectLen + 1), 0, 1)), "error: subject too long");
  munmap(mem, size);
}

TEST(PmFindEach, VisitorStops) {
  int seen = 0;
  // Returning false ends the search after the second of four possible matches, and that isn't an
  // error.
  auto err = FindEach("a", "aaaa", 0, -1, [&seen](const MatchData&) { return ++seen < 2; });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace velk::pm
