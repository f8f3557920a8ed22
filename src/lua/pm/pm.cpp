/*
 * Matches Lua patterns against a byte string in three stages: parsePattern turns the pattern text
 * into a tree of nodes linked by index, compilePattern flattens that tree into instructions and
 * 256-bit byte sets, and a backtracking machine runs them from one start position at a time.
 * FindEach drives the stages in that order and hands matches to a callback, which Find uses to
 * fill a list. Captures live in numbered slots, a start and an end per capture, with slots 0 and 1
 * for the whole match. Faults inside the parser and the machine travel as private exceptions and
 * leave as Error values.
 */
#include "lua/pm/pm.h"

#include <cstring>
#include <utility>

namespace velk::pm {

std::string Error::Text() const {
  // UNKNOWN marks faults with no place in the pattern, such as a subject that is too long.
  if (Pos == UNKNOWN) return Message;
  if (Pos == EOS) return Message + " at EOS";
  return Message + " at " + std::to_string(Pos);
}

// ---- classes ----

namespace {

bool isUpper(int b) { return b >= 'A' && b <= 'Z'; }
bool isLower(int b) { return b >= 'a' && b <= 'z'; }
bool isDigit(int b) { return b >= '0' && b <= '9'; }
bool isAlpha(int b) { return isUpper(b) || isLower(b); }

// Result of class letter `lower` (a lower-case letter) for byte b; nullopt
// when the letter names no class.
std::optional<bool> classLetter(int lower, int b) {
  // The ranges are fixed ASCII values, independent of the locale, so bytes from 128 up belong to
  // no class here.
  switch (lower) {
    case 'a': return isAlpha(b);
    case 'c': return (b >= 0 && b <= 31) || b == 127;
    case 'd': return isDigit(b);
    case 'l': return isLower(b);
    case 'p': return (b >= 33 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) ||
                     (b >= 123 && b <= 126);
    case 's': return (b >= 9 && b <= 13) || b == 32;
    case 'u': return isUpper(b);
    case 'w': return isAlpha(b) || isDigit(b);
    case 'x': return isDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    case 'z': return b == 0;
    default: return std::nullopt;
  }
}

// An upper-case letter negates its lower-case class: %A on byte 200 asks for 'a', gets false and
// returns true. Letters that name no class, and escaped punctuation such as "%.", fall through to
// a plain comparison.
bool singleMatches(int letter, int b) {
  if (isLower(letter)) {
    if (auto r = classLetter(letter, b)) return *r;
  } else if (isUpper(letter)) {
    if (auto r = classLetter(letter + ('a' - 'A'), b)) return !*r;
  }
  return b == letter;
}

}  // namespace

bool Class::Matches(int b) const {
  switch (kind) {
    case ClassKind::Dot: return true;
    case ClassKind::Char: return b == Ch;
    case ClassKind::Single: return singleMatches(Ch, b);
    case ClassKind::Set: {
      bool any = false;
      // Parsed sets do not nest, so this recursion goes one level deep.
      for (const Class& member : Classes) {
        if (member.Matches(b)) {
          any = true;
          break;
        }
      }
      return IsNot ? !any : any;
    }
    case ClassKind::Range:
      // A reversed range such as z-a matches nothing, since no byte satisfies both comparisons.
      return Begin != kNotChar && End != kNotChar && b >= Begin && b <= End;
  }
  return false;
}

// ---- parser ----

namespace {

struct ScanState {
  int Pos = 0;  // index of the last character read, 0 before any, EOS after the end
  // Tells the initial Pos 0 from having read index 0; without it the first Next would start at
  // index 1.
  bool started = false;
};

// Byte reader over the pattern with one byte of lookahead. There is a single saved state, so a
// second Save overwrites the first.
struct scanner {
  std::string_view src;
  ScanState State;
  ScanState saved;

  int Next() {
    size_t idx = 0;
    if (State.started) {
      // The end is sticky: further reads keep returning EOS.
      if (State.Pos == EOS) return EOS;
      idx = static_cast<size_t>(State.Pos) + 1;
    }
    State.started = true;
    if (idx >= src.size()) {
      State.Pos = EOS;
      return EOS;
    }
    State.Pos = static_cast<int>(idx);
    // The cast makes bytes from 128 up come out as 128 to 255 instead of negative where char is
    // signed.
    return static_cast<unsigned char>(src[idx]);
  }
  // Restores the position as well, so a fault raised after a Peek reports the last consumed byte:
  // for "a)" that is 0, the index of 'a'.
  int Peek() {
    const ScanState keep = State;
    const int c = Next();
    State = keep;
    return c;
  }
  void Save() { saved = State; }
  void Restore() { State = saved; }
};

// Thrown by fail and caught in parsePattern, which spares the parsing functions an error return.
struct parseFault {
  Error err;
};

[[noreturn]] void fail(const scanner& sc, const char* msg) { throw parseFault{Error{sc.State.Pos, msg}}; }

Class charClass(int c) {
  Class k;
  k.kind = ClassKind::Char;
  k.Ch = c;
  return k;
}

Class parseClass(scanner* sc, bool allowSet);

// Expects the '[' to be consumed already and reads through the closing ']'.
Class parseClassSet(scanner* sc) {
  Class set;
  set.kind = ClassKind::Set;
  if (sc->Peek() == '^') {
    sc->Next();
    set.IsNot = true;
  }
  bool rangePending = false;
  for (;;) {
    const int c = sc->Peek();
    if (c == EOS) fail(*sc, "unexpected EOS");
    // A ']' closes the set only once there is a member, so "[]a]" contains ']' and 'a'. The same
    // applies after '^'.
    if (c == ']' && !set.Classes.empty()) {
      sc->Next();
      break;
    }
    // The '-' is held back until the next member shows whether it forms a range. As the first
    // member it is an ordinary byte and goes through parseClass.
    if (c == '-' && !set.Classes.empty()) {
      sc->Next();
      rangePending = true;
      continue;
    }
    set.Classes.push_back(parseClass(sc, false));
    if (rangePending) {
      // The last two members become one range; ends that are not plain
      // characters make a range that matches nothing.
      Class end = std::move(set.Classes.back());
      // The right end must be popped first so that back() is the left end, which the range then
      // replaces in place: for "a-f" the members 97 and 102 become one range 97 to 102.
      set.Classes.pop_back();
      Class& begin = set.Classes.back();
      Class range;
      range.kind = ClassKind::Range;
      range.Begin = begin.kind == ClassKind::Char ? begin.Ch : kNotChar;
      range.End = end.kind == ClassKind::Char ? end.Ch : kNotChar;
      begin = std::move(range);
      rangePending = false;
    }
  }
  // A '-' just before the ']' had no right end, so "[a-]" holds 'a' and a literal '-'.
  if (rangePending) set.Classes.push_back(charClass('-'));
  return set;
}

Class parseClass(scanner* sc, bool allowSet) {
  const int c = sc->Next();
  switch (c) {
    case '%': {
      Class k;
      k.kind = ClassKind::Single;
      // The byte is kept as written; singleMatches decides later whether it is a class letter or a
      // literal.
      k.Ch = sc->Next();
      return k;
    }
    case '.':
      // Inside a set '.' and '[' are plain bytes, so "[.]" matches just a dot.
      if (allowSet) return Class{};
      return charClass('.');
    case '[':
      if (allowSet) return parseClassSet(sc);
      return charClass('[');
    case EOS: fail(*sc, "unexpected EOS");
    default: return charClass(c);
  }
}

// Nodes refer to each other by index, because adding a node can move the whole vector.
struct treeBuilder {
  PatternTree* tree;

  int add(Pattern p) {
    tree->nodes.push_back(std::move(p));
    return static_cast<int>(tree->nodes.size()) - 1;
  }
  void append(int seq, Pattern p) {
    // The node is added before the sequence is looked up, since a reference taken earlier could
    // dangle once nodes grows.
    const int id = add(std::move(p));
    tree->nodes[seq].Patterns.push_back(id);
  }
  void appendSingle(int seq, Class k) {
    Pattern p;
    p.kind = PatternKind::Single;
    p.cls = std::move(k);
    append(seq, std::move(p));
  }
};

// Adds the quantifier to the last element of `seq`, or a literal byte.
void addQuantifier(treeBuilder* b, int seq, int q) {
  std::vector<int>& elems = b->tree->nodes[seq].Patterns;
  // A quantifier binds to a Single and nothing else. In "a**" the first star turns 'a' into a
  // Repeat and the second becomes a literal; a star after "(a)" or at the start of a sequence is
  // literal too.
  if (!elems.empty()) {
    Pattern& last = b->tree->nodes[elems.back()];
    if (last.kind == PatternKind::Single) {
      last.kind = PatternKind::Repeat;
      last.Type = q;
      return;
    }
  }
  b->appendSingle(seq, charClass(q));
}

void parseTop(scanner* sc, PatternTree* tree) {
  treeBuilder b{tree};
  Pattern rootSeq;
  tree->root = b.add(std::move(rootSeq));
  // Open sequences, outermost first; the innermost gets the next element.
  // Kept on the heap so deep nesting of captures cannot exhaust the stack.
  std::vector<int> open{tree->root};
  if (sc->Peek() == '^') {
    sc->Next();
    tree->nodes[tree->root].MustHead = true;
  }
  for (;;) {
    const int seq = open.back();
    const bool top = open.size() == 1;
    const int c = sc->Peek();
    switch (c) {
      case '%': {
        // parseClass reads the '%' itself, so the look past it has to be undone when neither a
        // back reference nor %b follows.
        sc->Save();
        sc->Next();
        const int d = sc->Peek();
        if (d == '0') fail(*sc, "invalid capture index");
        if (d >= '1' && d <= '9') {
          sc->Next();
          Pattern p;
          p.kind = PatternKind::Number;
          p.N = d - '0';
          b.append(seq, std::move(p));
        } else if (d == 'b') {
          sc->Next();
          Pattern p;
          p.kind = PatternKind::Brace;
          // Both delimiters are taken raw, so the parentheses in "%b()" open no capture.
          p.Begin = sc->Next();
          p.End = sc->Next();
          b.append(seq, std::move(p));
        } else {
          sc->Restore();
          b.appendSingle(seq, parseClass(sc, true));
        }
        break;
      }
      case '.':
      case '[':
      case ']': b.appendSingle(seq, parseClass(sc, true)); break;
      case ')': {
        if (top) fail(*sc, "invalid ')'");
        sc->Next();
        open.pop_back();
        Pattern p;
        p.kind = PatternKind::Cap;
        // seq is the finished body. Its node is linked into the tree here, as the body of a Cap
        // placed in the enclosing sequence, which is the new back of open.
        p.Body = seq;
        b.append(open.back(), std::move(p));
        break;
      }
      case '(': {
        sc->Next();
        if (sc->Peek() == ')') {
          sc->Next();
          Pattern p;
          p.kind = PatternKind::PosCap;
          b.append(seq, std::move(p));
        } else {
          // The new sequence becomes the innermost one and stays unlinked until its ')' arrives.
          open.push_back(b.add(Pattern{}));
        }
        break;
      }
      case '*':
      case '+':
      case '-':
      case '?':
        sc->Next();
        addQuantifier(&b, seq, c);
        break;
      case '$':
        sc->Next();
        // '$' anchors just as the last byte of the top level; in "a$b" and "(a$)" it is a literal.
        if (top && sc->Peek() == EOS) {
          tree->nodes[seq].MustTail = true;
        } else {
          b.appendSingle(seq, charClass('$'));
        }
        break;
      case EOS:
        // Reading the end moves Pos to EOS, so an unfinished capture is reported there.
        sc->Next();
        if (!top) fail(*sc, "unfinished capture");
        return;
      default:
        sc->Next();
        b.appendSingle(seq, charClass(c));
        break;
    }
  }
}

}  // namespace

// On a fault the tree in out is left partly built and must not be compiled.
std::optional<Error> parsePattern(std::string_view src, PatternTree* out) {
  *out = PatternTree{};
  scanner sc{src, {}, {}};
  try {
    parseTop(&sc, out);
  } catch (parseFault& f) {
    return std::move(f.err);
  }
  return std::nullopt;
}

// ---- compiler ----

namespace {

// The high bits pick one of four words and the low six the bit: byte 97 is bit 33 of word 1.
void setBit(ByteSet* s, int b) { (*s)[static_cast<unsigned>(b) >> 6] |= uint64_t{1} << (b & 63); }

bool hasBit(const ByteSet& s, unsigned char b) { return (s[b >> 6] >> (b & 63)) & 1u; }

// Works the class out for all 256 byte values in advance, so the machine needs one bit test per
// subject byte.
ByteSet byteSetOf(const Class& k) {
  ByteSet s{};
  switch (k.kind) {
    case ClassKind::Char:
      if (k.Ch >= 0 && k.Ch <= 255) setBit(&s, k.Ch);
      return s;
    case ClassKind::Set: {
      for (const Class& member : k.Classes) {
        const ByteSet m = byteSetOf(member);
        for (int i = 0; i < 4; ++i) s[i] |= m[i];
      }
      // Inverting must wait until the members are united: "[^ab]" ends with 254 bits set.
      if (k.IsNot) {
        for (uint64_t& w : s) w = ~w;
      }
      return s;
    }
    default:
      for (int b = 0; b < 256; ++b) {
        if (k.Matches(b)) setBit(&s, b);
      }
      return s;
  }
}

struct emitter {
  Program* prog;

  int pc() const { return static_cast<int>(prog->insts.size()); }
  void emit(uint8_t op, int a = -1, int b = -1, int cls = -1) {
    Inst in;
    in.OpCode = op;
    in.Class = cls;
    in.Operand1 = a;
    in.Operand2 = b;
    prog->insts.push_back(in);
  }
  int addClass(const Class& k) {
    prog->classes.push_back(byteSetOf(k));
    return static_cast<int>(prog->classes.size()) - 1;
  }
  void emitChar(const Class& k) { emit(opChar, -1, -1, addClass(k)); }

  // Operand1 of a split is tried first and Operand2 after a failure, so '-' differs from '*' by
  // swapped targets. With i = 1, "a*" becomes split 2,4 then char then jump 1. greedyLoop
  // recognises '*' and '+' by these exact offsets, so both must change together.
  void repeat(const Pattern& p) {
    const int i = pc();
    switch (p.Type) {
      case '*':
        emit(opSplit, i + 1, i + 3);
        emitChar(p.cls);
        emit(opJmp, i);
        break;
      case '+':
        emitChar(p.cls);
        emit(opSplit, i, i + 2);
        break;
      case '-':
        emit(opSplit, i + 3, i + 1);
        emitChar(p.cls);
        emit(opJmp, i);
        break;
      default:  // '?'
        emit(opSplit, i + 1, i + 2);
        emitChar(p.cls);
        break;
    }
  }
};

}  // namespace

Program compilePattern(const PatternTree& tree) {
  Program prog;
  emitter em{&prog};
  const Pattern& root = tree.nodes[tree.root];
  prog.MustHead = root.MustHead;
  // Start of the whole match. firstByte relies on this being instruction 0 and the first element
  // starting at 1.
  em.emit(opSave, 0);

  // Walk the sequences with a heap stack: {sequence, next element, capture slot or -1}.
  struct frame {
    int seq;
    size_t next;
    int slot;
  };
  std::vector<frame> stack{{tree.root, 0, -1}};
  while (!stack.empty()) {
    frame& f = stack.back();
    const Pattern& seq = tree.nodes[f.seq];
    if (f.next == seq.Patterns.size()) {
      // A finished capture body stores its end in the slot after its start.
      if (f.slot >= 0) em.emit(opSave, f.slot + 1);
      stack.pop_back();
      continue;
    }
    // next advances before the dispatch, so the frame resumes after this element once a pushed
    // body is done.
    const Pattern& p = tree.nodes[seq.Patterns[f.next++]];
    switch (p.kind) {
      case PatternKind::Single: em.emitChar(p.cls); break;
      case PatternKind::Repeat: em.repeat(p); break;
      case PatternKind::PosCap:
        em.emit(opPSave, prog.capture);
        prog.capture += 2;
        break;
      case PatternKind::Cap: {
        // The slot pair is reserved on entry, which numbers captures by their opening parenthesis:
        // in "((a)b)" the outer one comes first.
        const int c0 = prog.capture;
        prog.capture += 2;
        em.emit(opSave, c0);
        stack.push_back({p.Body, 0, c0});  // invalidates f
        break;
      }
      case PatternKind::Brace: em.emit(opBrace, p.Begin, p.End); break;
      case PatternKind::Number: em.emit(opNumber, p.N); break;
      case PatternKind::Seq: stack.push_back({seq.Patterns[f.next - 1], 0, -1}); break;
    }
  }
  if (root.MustTail) {
    // The end is stored before the tail test, so the slots are complete when the test succeeds.
    em.emit(opSave, 1);
    em.emit(opTailMatch);
  }
  em.emit(opSave, 1);
  em.emit(opMatch);
  return prog;
}

// ---- matcher ----

namespace {

constexpr uint32_t kUnset = 0xFFFFFFFFu;  // a slot grown but not yet stored

struct matchFault {
  Error err;
};

// Backtracking entry. A choice point {pc >= 0, lo, hi} continues at pc with
// sp = hi, then hi - 1, ... down to lo (a plain alternative has lo == hi); an
// undo record {pc = -1 - slot, lo = old slot value} restores a capture slot.
struct backtrack {
  int32_t pc;
  uint32_t lo;
  uint32_t hi;
};

// State of one search, reused across start positions. It keeps references to the program and the
// check function, so both must outlive it.
struct machine {
  const Program& prog;
  const unsigned char* s;
  uint32_t len;
  const CheckFunc& check;
  uint32_t steps = 0;
  std::vector<uint32_t> caps;
  std::vector<backtrack> stack;

  // Counts work, not just instructions: byte runs, brace scans and back references add their
  // lengths, so check is also called during long scans.
  void tick(uint32_t n) {
    steps += n;
    if (steps >= kCheckEvery) {
      steps = 0;
      if (check) check();
    }
  }

  void grow(size_t slot) {
    if (caps.size() <= slot) caps.resize(slot + 1, kUnset);
  }

  // The slot must already exist, so callers grow first. An undo entry for slot 2 has pc -3, from
  // which backtrackTo recovers 2 as -1 - (-3).
  void store(uint32_t slot, uint32_t v) {
    stack.push_back({-1 - static_cast<int32_t>(slot), caps[slot], 0});
    caps[slot] = v;
  }

  // Pops to the next choice point, undoing stores; false when none is left.
  bool backtrackTo(int* pc, uint32_t* sp) {
    while (!stack.empty()) {
      backtrack& b = stack.back();
      if (b.pc >= 0) {
        *pc = b.pc;
        *sp = b.hi;
        // A range entry stays on the stack with hi lowered until its last position is handed out.
        if (b.hi > b.lo) {
          --b.hi;
        } else {
          stack.pop_back();
        }
        return true;
      }
      // Undo entries lie above the choice point they followed, so the slots are back in their
      // earlier state before it resumes.
      caps[static_cast<size_t>(-1 - b.pc)] = b.lo;
      stack.pop_back();
    }
    return false;
  }

  // Greedy loop over one class starting at sp: the loop takes the longest run
  // first and backs off one byte per failure, so its alternatives are the
  // continuation at every shorter run. They are kept as one range entry
  // instead of one choice per byte.
  void greedyRun(int* pc, uint32_t* sp, int cls, int cont) {
    const ByteSet& set = prog.classes[static_cast<size_t>(cls)];
    uint32_t e = *sp;
    while (e < len && hasBit(set, s[e])) ++e;
    tick(e - *sp);
    // With sp 3 and a run ending at 6, matching continues at 6 and the entry holds 3 to 5, tried
    // as 5, 4, 3. An empty run leaves no alternative.
    if (e > *sp) stack.push_back({cont, *sp, e - 1});
    *sp = e;
    *pc = cont;
  }

  // Whether the split at pc heads "*" (split, char, jmp back) or ends "+"
  // (char, split back); gives the class and the continuation.
  bool greedyLoop(int pc, const Inst& in, int* cls, int* cont) const {
    const Inst* insts = prog.insts.data();
    // The operand tests come first, so the later instructions are read only when the split's
    // targets fit the loop. Splits of '-' and '?' fail both forms and take the ordinary path.
    if (in.Operand1 == pc + 1 && in.Operand2 == pc + 3 && insts[pc + 1].OpCode == opChar &&
        insts[pc + 2].OpCode == opJmp && insts[pc + 2].Operand1 == pc) {
      *cls = insts[pc + 1].Class;
      *cont = pc + 3;
      return true;
    }
    if (in.Operand1 == pc - 1 && in.Operand2 == pc + 1 && pc > 0 && insts[pc - 1].OpCode == opChar) {
      *cls = insts[pc - 1].Class;
      *cont = pc + 1;
      return true;
    }
    return false;
  }

  // Balanced match from sp; returns the position after the closing byte or
  // -1 when the subject ends first.
  int64_t brace(uint32_t sp, int open, int close) {
    if (sp >= len || s[sp] != open) return -1;
    int64_t depth = 1;
    for (uint32_t i = sp + 1; i < len; ++i) {
      // The closing byte is tested first, so with equal delimiters the next occurrence ends the
      // match. For "%b()" on "(a(b)c)" depth runs 1, 2, 1, 0 and the result is 7.
      if (s[i] == close) {
        if (--depth == 0) {
          tick(i - sp);
          return static_cast<int64_t>(i) + 1;
        }
      } else if (s[i] == open) {
        ++depth;
      }
      if ((i & 0xFFFF) == 0) tick(0x10000);
    }
    tick(len - sp);
    return -1;
  }

  // Back reference N at sp; returns the new position or -1 on failure.
  int64_t backref(uint32_t sp, int n) {
    const size_t idx = 2 * static_cast<size_t>(n);
    // %1 reads slots 2 and 3. Referring to a capture that does not exist yet or is still open, as
    // in "(a%1)", aborts the whole search instead of failing this attempt.
    if (idx + 1 >= caps.size() || caps[idx] == kUnset || caps[idx + 1] == kUnset) {
      throw matchFault{Error{UNKNOWN, "invalid capture index"}};
    }
    if ((caps[idx] & 1u) != 0) return sp;  // position capture: empty
    const uint32_t start = caps[idx] >> 1;
    const uint32_t end = caps[idx + 1] >> 1;
    if (end < start) return -1;
    const uint32_t n_bytes = end - start;
    // sp does not pass len, so the subtraction cannot wrap, and the check keeps memcmp inside the
    // subject.
    if (n_bytes > len - sp) return -1;
    tick(n_bytes);
    if (std::memcmp(s + start, s + sp, n_bytes) != 0) return -1;
    return static_cast<int64_t>(sp) + n_bytes;
  }

  // Runs the program from position `start`; on success caps holds the match.
  bool run(uint32_t start) {
    // Slots and choice points of an earlier attempt must not leak into this one.
    caps.clear();
    stack.clear();
    const Inst* insts = prog.insts.data();
    int pc = 0;
    uint32_t sp = start;
    for (;;) {
      tick(1);
      const Inst& in = insts[pc];
      bool ok = true;
      switch (in.OpCode) {
        case opChar:
          if (sp < len && hasBit(prog.classes[in.Class], s[sp])) {
            ++sp;
            ++pc;
          } else {
            ok = false;
          }
          break;
        case opMatch: return true;
        case opTailMatch:
          if (sp >= len) return true;
          ok = false;
          break;
        case opJmp: pc = in.Operand1; break;
        case opSplit: {
          int cls = -1, cont = -1;
          if (greedyLoop(pc, in, &cls, &cont)) {
            greedyRun(&pc, &sp, cls, cont);
          } else {
            // The other branch resumes at the same subject position.
            stack.push_back({in.Operand2, sp, sp});
            pc = in.Operand1;
          }
          break;
        }
        case opSave: {
          const auto slot = static_cast<uint32_t>(in.Operand1);
          grow(slot);
          // Positions are stored shifted left by one; a clear bit 0 marks an ordinary capture.
          store(slot, sp << 1);
          ++pc;
          break;
        }
        case opPSave: {
          const auto slot = static_cast<uint32_t>(in.Operand1);
          grow(slot + 1);
          // Bit 0 marks a position capture, whose value counts from 1: at sp 0 the slot holds 3.
          const uint32_t v = ((sp + 1) << 1) | 1u;
          store(slot, v);
          store(slot + 1, v);
          ++pc;
          break;
        }
        case opBrace: {
          const int64_t next = brace(sp, in.Operand1, in.Operand2);
          if (next < 0) {
            ok = false;
          } else {
            sp = static_cast<uint32_t>(next);
            ++pc;
          }
          break;
        }
        case opNumber: {
          const int64_t next = backref(sp, in.Operand1);
          if (next < 0) {
            ok = false;
          } else {
            sp = static_cast<uint32_t>(next);
            ++pc;
          }
          break;
        }
        default: ok = false; break;
      }
      // A failure resumes at the newest choice point; with none left, this start position has no
      // match.
      if (!ok && !backtrackTo(&pc, &sp)) return false;
    }
  }
};

// A start position where the first element cannot match is skipped without
// running the program: the attempt would fail at once.
struct firstByte {
  ByteSet none{};
  // Points into the program or at this object's own none, so the object must not be copied and the
  // program must outlive it.
  const ByteSet* set = nullptr;
  int single = -1;  // the one byte of the set, when it has exactly one

  explicit firstByte(const Program& prog) {
    if (prog.insts.size() < 2) return;
    const Inst& first = prog.insts[1];
    if (first.OpCode == opBrace) {
      // The opening byte must be at the start; -1 (missing) matches nowhere.
      set = &none;
      if (first.Operand1 >= 0 && first.Operand1 <= 255) single = first.Operand1;
      return;
    }
    // No filter for patterns that open with a capture, a split or a back reference. "a+" has one,
    // as its code starts with opChar.
    if (first.OpCode != opChar) return;
    set = &prog.classes[first.Class];
    int count = 0;
    for (int b = 0; b < 256; ++b) {
      if (hasBit(*set, static_cast<unsigned char>(b))) {
        ++count;
        single = b;
      }
    }
    if (count != 1) single = -1;
  }

  // First position at or after sp where an attempt may succeed.
  uint32_t skip(const unsigned char* s, uint32_t len, uint32_t sp) const {
    if (set == nullptr) return sp;
    if (single >= 0) {
      // len + 1 means no candidate is left; len itself is a valid start for an empty match.
      if (sp >= len) return len + 1;
      const void* hit = std::memchr(s + sp, single, len - sp);
      return hit == nullptr ? len + 1 : static_cast<uint32_t>(static_cast<const unsigned char*>(hit) - s);
    }
    while (sp < len && !hasBit(*set, s[sp])) ++sp;
    return sp < len ? sp : len + 1;
  }
};

}  // namespace

std::optional<Error> FindEach(std::string_view pattern, std::string_view subject, int64_t offset,
                              int64_t limit, const std::function<bool(const MatchData&)>& visit,
                              const CheckFunc& check) {
  PatternTree tree;
  // Parsing precedes the limit test, so a malformed pattern is reported even when limit is 0.
  if (auto err = parsePattern(pattern, &tree)) return err;
  if (subject.size() > kMaxSubjectLen) return Error{UNKNOWN, "subject too long"};
  if (limit == 0) return std::nullopt;
  const Program prog = compilePattern(tree);
  // The program holds its own byte sets, so the tree's memory can go before matching starts.
  tree = PatternTree{};

  const auto len = static_cast<uint32_t>(subject.size());
  const auto* s = reinterpret_cast<const unsigned char*>(subject.data());
  if (offset < 0) offset = 0;
  if (offset > static_cast<int64_t>(len)) return std::nullopt;

  machine vm{prog, s, len, check, 0, {}, {}};
  const firstByte first(prog);
  int64_t found = 0;
  uint32_t sp = static_cast<uint32_t>(offset);
  for (;;) {
    // An anchored pattern gets one attempt, at offset rather than at the start of the subject.
    if (!prog.MustHead) sp = first.skip(s, len, sp);
    if (sp > len) break;
    bool matched = false;
    try {
      matched = vm.run(sp);
    } catch (matchFault& f) {
      return std::move(f.err);
    }
    uint32_t next = sp + 1;
    if (matched) {
      MatchData md;
      // Copied because the next run clears the machine's slots.
      md.captures = vm.caps;
      const uint32_t end = md.Capture(1);
      // The search resumes at the match end, but at least one byte on, so empty matches cannot
      // loop forever. "a*" on "baac" matches at 0, 1, 3 and 4.
      if (end > next) next = end;
      ++found;
      if (!visit(md)) break;
      // A negative limit means no limit.
      if (limit >= 0 && found >= limit) break;
    }
    if (prog.MustHead) break;
    sp = next;
  }
  return std::nullopt;
}

FindResult Find(std::string_view pattern, std::string_view subject, int64_t offset, int64_t limit,
                const CheckFunc& check) {
  FindResult res;
  res.err = FindEach(
      pattern, subject, offset, limit,
      [&res](const MatchData& md) {
        res.matches.push_back(md);
        return true;
      },
      check);
  // A back reference can fault after earlier matches were collected; these are dropped so an error
  // comes with an empty list.
  if (res.err) res.matches.clear();
  return res;
}

}  // namespace velk::pm
