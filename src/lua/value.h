#pragma once
// Interpreter values: a small tagged LValue, and the garbage-collected heap
// objects it can refer to (strings, tables, functions, userdata, threads,
// channels), all sharing one GC header and allocated through one Heap.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::lua {

enum LValueType : int8_t {
  LTNil = 0,
  LTBool = 1,
  LTNumber = 2,
  LTString = 3,
  LTFunction = 4,
  LTUserData = 5,
  LTThread = 6,
  LTTable = 7,
  LTChannel = 8,
};

// Module-search defaults read by the package and os libraries.
inline constexpr std::string_view LuaOS = "unix";
inline constexpr std::string_view LuaLDir = "/usr/local/share/lua/5.1";
inline const std::string LuaPathDefault =
    "./?.lua;" + std::string(LuaLDir) + "/?.lua;" + std::string(LuaLDir) + "/?/init.lua";
inline constexpr std::string_view LuaPath = "LUA_PATH";  // environment variable

// Kind names by code: "nil", "boolean", "number", ..., "channel".
extern const char* const lValueNames[9];
inline const char* TypeName(LValueType t) { return lValueNames[t]; }

struct GCObject;
struct GCMarker;
struct LString;
struct LTable;
// Defined by the interpreter state; each derives from GCObject as its only
// base, so the header sits at offset 0.
struct LFunction;
struct LUserData;
struct LState;
struct LChannel;

// Per-type behaviour of a heap object: how the collector reaches the
// objects it refers to, and how it is freed.
struct GCOps {
  void (*traverse)(GCObject* o, GCMarker& m);  // null: refers to nothing
  void (*destroy)(GCObject* o);                 // frees the object
};

// Common header of every heap object. Object types derive from it (and from
// nothing else) and are created with Heap::make.
struct GCObject {
  GCObject* gcnext = nullptr;  // the heap's list of all objects
  const GCOps* gcops = nullptr;
  LValueType gctype = LTNil;
  bool marked = false;
  // Strings: the hash of the bytes once a table lookup computed it, 0
  // before (it fills the header's padding).
  uint32_t strHash = 0;
  // Bytes charged to the heap for this object.
  size_t gcsize = 0;
};
static_assert(sizeof(GCObject) == 32);

// An immutable byte string. The bytes follow the header in one allocation
// and are NUL-terminated for convenience (they may contain NULs as well).
struct LString : GCObject {
  size_t len = 0;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }
  std::string_view view() const { return {data(), len}; }
};

class Heap;

// A value: nil, boolean, number or a reference to a heap object.
struct LValue {
  LValueType type = LTNil;
  union {
    double n;
    bool b;
    GCObject* gc;
  } u{0.0};

  LValueType Type() const { return type; }
  bool IsNil() const { return type == LTNil; }
  bool IsNumber() const { return type == LTNumber; }
  bool IsString() const { return type == LTString; }
  bool IsTable() const { return type == LTTable; }
  bool IsObject() const { return type >= LTString; }
  // nil and false are false; everything else is true.
  bool Truthy() const { return !(type == LTNil || (type == LTBool && !u.b)); }

  double Num() const { return u.n; }
  bool Bool() const { return u.b; }
  GCObject* Obj() const { return u.gc; }
  LString* Str() const { return static_cast<LString*>(u.gc); }
  std::string_view StrView() const { return Str()->view(); }
  LTable* Table() const { return reinterpret_cast<LTable*>(u.gc); }
  LFunction* Function() const { return reinterpret_cast<LFunction*>(u.gc); }
  LUserData* UserData() const { return reinterpret_cast<LUserData*>(u.gc); }
  LState* Thread() const { return reinterpret_cast<LState*>(u.gc); }
  LChannel* Channel() const { return reinterpret_cast<LChannel*>(u.gc); }
};

inline constexpr LValue LNil{};
constexpr LValue LBool(bool b) {
  LValue v{};
  v.type = LTBool;
  v.u.b = b;
  return v;
}
inline constexpr LValue LTrue = LBool(true);
inline constexpr LValue LFalse = LBool(false);
constexpr LValue LNumber(double d) {
  LValue v{};
  v.type = LTNumber;
  v.u.n = d;
  return v;
}
// Boxing of arithmetic results: numbers are stored inline, and negative
// zero comes back as positive zero.
constexpr LValue LNumber2I(double d) { return LNumber(d == 0 ? 0.0 : d); }
constexpr LValue LObject(LValueType t, GCObject* o) {
  LValue v{};
  v.type = t;
  v.u.gc = o;
  return v;
}
inline LValue LStr(LString* s) { return LObject(LTString, s); }

// Raw equality: same kind and content; strings by bytes, objects by identity.
bool RawEqual(const LValue& a, const LValue& b);

// ---- the five value operations ----

// The text form: "nil", "true", the number text, the string itself, or
// "table: 0x..." and the like for objects.
std::string String(const LValue& v);
// The number view of arithmetic: numbers, and strings StrToNumber reads.
std::pair<double, bool> assertFloat64(const LValue& v);
LFunction* assertFunction(const LValue& v);
// Strings as they are; numbers in shortest exponent form ("1E+01").
std::pair<std::string, bool> assertString(const LValue& v);

// Numbers give themselves, strings what StrToNumber reads (0 on failure),
// everything else 0.
double LVAsNumber(const LValue& v);

// Number text: integral values within the 64-bit range in decimal, else the
// shortest round-trip digits ("0.1", "1e+100"), "+Inf", "-Inf", "NaN".
std::string NumberText(double d);
void AppendNumberText(std::string& out, double d);
// Finite d in the fewest digits that read back, in exponent style when the
// decimal exponent is below -4 or at least 6: 0.0001, 250, 1e+06.
void AppendShortestNumber(std::string& out, double d);
// Shortest round-trip digits in exponent form with a capital E: "1.5E+00".
std::string NumberExponentText(double d);
// Truncation toward zero to int64; NaN and out-of-range give INT64_MIN.
int64_t TruncateInt64(double d);
// The one conversion of a string to a number, wherever the language turns
// a string into a number: white space around; an optional sign; decimal
// digits with an optional fraction and exponent, or "0x" and hexadecimal
// digits with an optional fraction and "p" exponent; "inf", "infinity" and
// "nan". A zero byte ends the text. Overflow gives an infinity.
bool StrToNumber(std::string_view s, double* out);
// "0x" and the address in lowercase hex.
std::string PointerText(const void* p);

// ---- the collector's view ----

// Marks reachable objects with an explicit gray stack (no recursion).
struct GCMarker {
  std::vector<GCObject*> gray;

  void Mark(GCObject* o) {
    if (o && !o->marked) {
      o->marked = true;
      if (o->gcops->traverse) gray.push_back(o);
    }
  }
  void MarkValue(const LValue& v) {
    if (v.IsObject()) Mark(v.u.gc);
  }
  // Traverses gray objects until none is left.
  void Propagate();
};

// Owns every heap object of one interpreter (a state and its coroutines).
// Allocation only counts bytes; the interpreter runs a collection at a safe
// point once Debt() turns positive: mark its roots with a GCMarker,
// Propagate, then Sweep.
class Heap {
 public:
  Heap() = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  ~Heap();

  // Constructs a T (deriving from GCObject) and links it into the heap.
  template <class T, class... A>
  T* make(const GCOps* ops, LValueType type, A&&... args) {
    T* o = new T(std::forward<A>(args)...);
    link(o, ops, type, sizeof(T));
    return o;
  }
  LString* NewString(std::string_view s);
  LValue Str(std::string_view s) { return LStr(NewString(s)); }

  // Adjusts the bytes charged for o (growth or shrinking of its parts).
  void Charge(GCObject* o, ptrdiff_t delta);

  // Frees every unmarked object and clears the marks of the others.
  void Sweep();
  // Frees everything.
  void FreeAll();

  size_t Bytes() const { return bytes_; }
  size_t Objects() const { return count_; }
  // Positive once allocation since the last sweep passes the threshold.
  ptrdiff_t Debt() const {
    return static_cast<ptrdiff_t>(bytes_) - static_cast<ptrdiff_t>(threshold_);
  }

 private:
  void link(GCObject* o, const GCOps* ops, LValueType type, size_t size);

  // Small strings (16-byte size classes up to 128 bytes) live in slabs of
  // one class, outside the object list: the sweep walks the slabs in
  // address order, and NewString takes free blocks in address order.
  static constexpr size_t kStrClassStep = 16;
  static constexpr size_t kStrClasses = 8;
  static constexpr size_t kSlabBytes = 64 << 10;
  static constexpr size_t kSpareSlabBytes = 2 << 20;  // empty slabs kept, all classes
  struct StrClass {
    std::vector<char*> slabs;
    std::vector<void*> free;  // free blocks, the next one last
  };
  StrClass strClasses_[kStrClasses];
  void* takeStrBlock(size_t c);
  void addSlab(size_t c);
  // Frees the unmarked strings of class c and clears the marks of the
  // others; rebuilds the free list, releasing empty slabs beyond *spare.
  void sweepStrings(size_t c, size_t* spare);

  GCObject* objects_ = nullptr;
  size_t bytes_ = 0;
  size_t count_ = 0;
  size_t threshold_ = 1 << 20;
  int pause_ = 200;
};

extern const GCOps kStringOps;

}  // namespace velk::lua
