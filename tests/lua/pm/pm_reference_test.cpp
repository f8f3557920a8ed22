// Compares the matcher with a direct recursive reading of the program on
// random small patterns and subjects.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lua/pm/pm.h"

namespace velk::pm {
namespace {

// Carries no data: it unwinds all levels of run at once, up to refFind, which turns it into the
// error text.
struct refFault {};

// Keeps references only, so the program and the subject must outlive it. The captures belong to
// the caller and are changed in place.
struct reference {
  const Program& prog;
  const std::string& s;

  // A class is a bit set in 64-bit words: byte 97 is bit 33 of word 1.
  bool has(int cls, unsigned char b) const {
    const ByteSet& set = prog.classes[static_cast<size_t>(cls)];
    return (set[b >> 6] >> (b & 63)) & 1u;
  }

  // Returns the end position on success, -1 on failure.
  long run(size_t pc, long sp, std::vector<uint32_t>& caps) const {
    // Straight-line instructions stay in this loop; only opSplit and opSave recurse, because they
    // have work left to do when the rest fails.
    for (;;) {
      const Inst& in = prog.insts[pc];
      switch (in.OpCode) {
        case opChar:
          if (sp >= static_cast<long>(s.size()) || !has(in.Class, static_cast<unsigned char>(s[sp]))) return -1;
          ++sp;
          ++pc;
          break;
        case opMatch: return sp;
        case opTailMatch: return sp >= static_cast<long>(s.size()) ? sp : -1;
        case opJmp: pc = in.Operand1; break;
        // The first operand is the preferred branch, so its order decides between greedy and lazy.
        // The second is tried from the same sp once the first has failed.
        case opSplit: {
          const long r = run(in.Operand1, sp, caps);
          if (r >= 0) return r;
          pc = in.Operand2;
          break;
        }
        case opSave: {
          const auto slot = static_cast<size_t>(in.Operand1);
          if (caps.size() <= slot) caps.resize(slot + 1, 0xFFFFFFFFu);
          const uint32_t old = caps[slot];
          // Offsets are stored shifted left by one with the low bit clear, so offset 3 is kept as
          // 6. 0xFFFFFFFF marks a slot not yet set.
          caps[slot] = static_cast<uint32_t>(sp) << 1;
          const long r = run(pc + 1, sp, caps);
          if (r >= 0) return r;
          // The old value goes back so that another branch of an outer split does not see an
          // offset from the failed one.
          caps[slot] = old;
          return -1;
        }
        case opPSave: {
          const auto slot = static_cast<size_t>(in.Operand1);
          if (caps.size() <= slot + 1) caps.resize(slot + 2, 0xFFFFFFFFu);
          // A position capture is 1-based and sets the low bit: at offset 3 both slots get (4 <<
          // 1) | 1 = 9.
          caps[slot] = caps[slot + 1] = (static_cast<uint32_t>(sp + 1) << 1) | 1u;
          ++pc;
          break;
        }
        case opBrace: {
          if (sp >= static_cast<long>(s.size()) || s[sp] != in.Operand1) return -1;
          int depth = 1;
          long i = sp + 1;
          for (; i < static_cast<long>(s.size()); ++i) {
            // The closing character is tested first, so a pair of equal characters ends at the
            // second one. In "(a(b)c)" the depth goes 1, 2, 1, 0 and sp ends at 7.
            if (s[i] == in.Operand2) {
              if (--depth == 0) break;
            } else if (s[i] == in.Operand1) {
              ++depth;
            }
          }
          if (i >= static_cast<long>(s.size())) return -1;
          sp = i + 1;
          ++pc;
          break;
        }
        case opNumber: {
          // Capture n lives in slots 2n and 2n + 1. A reference to one that is not complete is an
          // error for the whole search, not a mere mismatch.
          const size_t idx = 2 * static_cast<size_t>(in.Operand1);
          if (idx + 1 >= caps.size() || caps[idx] == 0xFFFFFFFFu || caps[idx + 1] == 0xFFFFFFFFu) throw refFault{};
          // A back reference to a position capture consumes nothing and succeeds.
          if (caps[idx] & 1u) {
            ++pc;
            break;
          }
          // The shift drops the flag bit. With "ab" captured at 0 to 2 of "abab" and sp at 2, two
          // bytes are compared and sp moves to 4.
          const long a = caps[idx] >> 1, b = caps[idx + 1] >> 1;
          if (b < a || sp + (b - a) > static_cast<long>(s.size()) || s.compare(sp, b - a, s, a, b - a) != 0) {
            return -1;
          }
          sp += b - a;
          ++pc;
          break;
        }
      }
    }
  }
};

// Prints the raw slot values, flag bit included, so a position capture can't pass for an offset.
std::string render(const std::vector<MatchData>& ms) {
  std::string out;
  for (const MatchData& m : ms) {
    for (uint32_t v : m.captures) out += std::to_string(v) + ",";
    out += ";";
  }
  return out;
}

std::string refFind(const std::string& pattern, const std::string& subject, int64_t limit) {
  PatternTree tree;
  if (auto err = parsePattern(pattern, &tree)) return "error: " + err->Text();
  const Program prog = compilePattern(tree);
  reference ref{prog, subject};
  std::vector<MatchData> out;
  try {
    // The end of the subject is itself a start position, so an empty match there counts. "a*" on
    // "aab" matches at 0 to 2, at 2 and at 3.
    for (long sp = 0; sp <= static_cast<long>(subject.size());) {
      MatchData md;
      // Moving on by at least one byte keeps an empty match from repeating for ever; a longer
      // match resumes at its end.
      long next = sp + 1;
      if (ref.run(0, sp, md.captures) >= 0) {
        if (md.Capture(1) > next) next = md.Capture(1);
        out.push_back(md);
        // A negative limit means no limit.
        if (limit >= 0 && static_cast<int64_t>(out.size()) >= limit) break;
      }
      // An anchored pattern gets a single attempt, at offset 0.
      if (prog.MustHead) break;
      sp = next;
    }
  } catch (refFault&) {
    // A bad reference discards the matches already collected.
    return "error: invalid capture index";
  }
  return render(out);
}

std::string find(const std::string& pattern, const std::string& subject, int64_t limit) {
  FindResult r = Find(pattern, subject, 0, limit);
  if (r.err) return "error: " + r.err->Text();
  return render(r.matches);
}

TEST(PmReference, RandomPatternsAgree) {
  // Tokens are joined without regard to syntax, so many patterns are malformed and the error texts
  // are compared as well. "(" and ")" are listed twice and so come up twice as often.
  const std::vector<std::string> tokens = {"a",  "b",  ".",  "%a", "[ab]", "[^a]", "*",  "+",   "-",
                                           "?",  "(",  ")",  "()", "%1",   "%2",   "%b()", "(",  ")",
                                           "a*", "b-", "x"};
  const std::string alphabet = "aab()x";
  std::mt19937 rng(1234);
  int compared = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    std::string pat;
    if (rng() % 4 == 0) pat += "^";
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) pat += tokens[rng() % tokens.size()];
    if (rng() % 4 == 0) pat += "$";
    std::string subject;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) subject += alphabet[rng() % alphabet.size()];
    const int64_t limit = rng() % 3 == 0 ? 1 : -1;
    const std::string want = refFind(pat, subject, limit);
    ASSERT_EQ(find(pat, subject, limit), want) << "pattern '" << pat << "' subject '" << subject << "'";
    // Agreement on an error does not count towards the total.
    if (want.rfind("error", 0) != 0) ++compared;
  }
  // Most random patterns parse; make sure the comparison was not vacuous.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace velk::pm
