#pragma once
// Pattern matcher for the string library: parses a pattern into a small tree,
// compiles the tree into a backtracking program and runs it over a subject.
// Characters are bytes; there is no locale and no frontier pattern.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::pm {

inline constexpr int EOS = -1;      // error found after the end of the pattern was read
inline constexpr int UNKNOWN = -2;  // error found while matching

struct Error {
  int Pos = UNKNOWN;
  std::string Message;

  // "msg", "msg at EOS" or "msg at N".
  std::string Text() const;
};

// Slots of byte positions shifted left by one; the low bit marks a position
// capture. Slots 0 and 1 are the whole match; capture k uses 2k and 2k+1.
struct MatchData {
  std::vector<uint32_t> captures;

  size_t CaptureLength() const { return captures.size(); }
  uint32_t Capture(size_t idx) const { return captures[idx] >> 1; }
  bool IsPosCapture(size_t idx) const { return (captures[idx] & 1u) != 0; }
};

// Largest subject the matcher takes: positions and position captures
// (position + 1) must fit in 31 bits.
inline constexpr size_t kMaxSubjectLen = (size_t{1} << 31) - 3;

// ---- pattern tree ----

enum class ClassKind : uint8_t { Dot, Char, Single, Set, Range };

// A range end that is not a plain character: such a range matches nothing.
inline constexpr int kNotChar = -2;

struct Class {
  ClassKind kind = ClassKind::Dot;
  int Ch = 0;                  // Char: the byte; Single: the letter after '%' (-1 at the end)
  bool IsNot = false;          // Set: complement
  int Begin = 0, End = 0;      // Range: the two characters, or kNotChar
  std::vector<Class> Classes;  // Set: members (never sets themselves)

  bool Matches(int b) const;
};

enum class PatternKind : uint8_t { Single, Seq, Repeat, Cap, PosCap, Number, Brace };

// One node of the tree; children are indexes into PatternTree::nodes.
struct Pattern {
  PatternKind kind = PatternKind::Seq;
  Class cls;                  // Single, Repeat
  bool MustHead = false;      // Seq (top level)
  bool MustTail = false;      // Seq (top level)
  std::vector<int> Patterns;  // Seq: the elements
  int Type = 0;               // Repeat: '*', '+', '-' or '?'
  int Body = -1;              // Cap: the body sequence
  int N = 0;                  // Number: back reference 1..9
  int Begin = -1, End = -1;   // Brace: opening and closing bytes (-1 never matches)
};

struct PatternTree {
  std::vector<Pattern> nodes;
  int root = -1;
};

// Parses the whole pattern; returns the error of the first fault.
std::optional<Error> parsePattern(std::string_view src, PatternTree* out);

// ---- program ----

enum OpCode : uint8_t {
  opChar = 0,
  opMatch = 1,
  opTailMatch = 2,
  opJmp = 3,
  opSplit = 4,
  opSave = 5,
  opPSave = 6,
  opBrace = 7,
  opNumber = 8,
};

using ByteSet = std::array<uint64_t, 4>;

struct Inst {
  uint8_t OpCode = opMatch;
  int32_t Class = -1;  // opChar: index into Program::classes
  int32_t Operand1 = -1;
  int32_t Operand2 = -1;
};

struct Program {
  std::vector<Inst> insts;
  std::vector<ByteSet> classes;
  int capture = 2;  // next free capture slot
  bool MustHead = false;
};

Program compilePattern(const PatternTree& tree);

// ---- search ----

// Called now and then while matching; it may throw to stop a long match, and
// the exception passes through Find unchanged.
using CheckFunc = std::function<void()>;
inline constexpr uint32_t kCheckEvery = 1u << 16;  // matcher steps between checks

struct FindResult {
  std::vector<MatchData> matches;
  std::optional<Error> err;  // set: no matches
};

// Matches `pattern` at start positions from `offset` (0-based) up to the end
// of `subject`, collecting at most `limit` matches (negative: all).
FindResult Find(std::string_view pattern, std::string_view subject, int64_t offset, int64_t limit,
                const CheckFunc& check = nullptr);

// Same search, handing each match to `visit` as it is found; `visit` returns
// false to stop. Returns the error, if any.
std::optional<Error> FindEach(std::string_view pattern, std::string_view subject, int64_t offset,
                              int64_t limit, const std::function<bool(const MatchData&)>& visit,
                              const CheckFunc& check = nullptr);

}  // namespace velk::pm
