#pragma once
// A glob matcher written straight from the matching rules: the pattern is
// read byte by byte against the string as the rules walk it, and a star
// tries every suffix in turn. Each (place after a star, string position)
// is answered once, so long and adversarial inputs stay polynomial.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velk::test {

class GlobReference {
 public:
  GlobReference(std::string_view pattern, std::string_view str, bool nocase)
      : p_(pattern), s_(str), nocase_(nocase), slot_(pattern.size() + 1, -1) {}

  bool Run() { return match(0, 0); }

 private:
  static unsigned char fold(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return c + 0x20;
    return c;
  }
  bool eq(unsigned char a, unsigned char b) const { return nocase_ ? fold(a) == fold(b) : a == b; }
  unsigned char pat(size_t i) const { return static_cast<unsigned char>(p_[i]); }
  unsigned char str(size_t i) const { return static_cast<unsigned char>(s_[i]); }

  int rowOf(size_t pi) {
    if (slot_[pi] < 0) {
      slot_[pi] = static_cast<int>(memo_.size());
      memo_.emplace_back(s_.size() + 1, int8_t{-1});
      any_.emplace_back(s_.size() + 1, int8_t{-1});
    }
    return slot_[pi];
  }

  // The rest of the pattern from pi against the rest of the string from si,
  // remembered.
  bool remembered(size_t pi, size_t si) {
    int8_t* m = memo_[static_cast<size_t>(rowOf(pi))].data() + si;
    if (*m < 0) *m = match(pi, si) ? 1 : 0;
    return *m == 1;
  }

  // Whether the rest of the pattern from pi matches some suffix starting at
  // si or later (a star's loop over the suffixes), remembered.
  bool anyFrom(size_t pi, size_t si) {
    // Rows keep their buffers when memo_ and any_ grow in the calls below.
    int8_t* known = any_[static_cast<size_t>(rowOf(pi))].data();
    size_t k = si;
    int8_t found = 0;
    for (; k < s_.size(); k++) {
      if (known[k] >= 0) {
        found = known[k];
        break;
      }
      if (remembered(pi, k)) {
        found = 1;
        break;
      }
    }
    for (size_t j = si; j < k; j++) known[j] = found;
    return found == 1;
  }

  // The class at p_[pi] ("[") against string byte c; pi ends on its last byte.
  bool classMatches(size_t& pi, size_t& pl, unsigned char c) const {
    pi++;
    pl--;
    bool negate = false, hit = false;
    if (pl > 0 && pat(pi) == '^') {
      negate = true;
      pi++;
      pl--;
    }
    for (;;) {
      if (pl > 1 && pat(pi) == '\\') {
        pi++;
        pl--;
        if (pat(pi) == c) hit = true;
      } else if (pl > 0 && pat(pi) == ']') {
        break;
      } else if (pl == 0) {
        pi--;  // closed at the pattern's end; the step past it ends there
        pl++;
        break;
      } else if (pl >= 3 && pat(pi + 1) == '-') {
        unsigned char lo = pat(pi), hi = pat(pi + 2), x = c;
        if (lo > hi) std::swap(lo, hi);
        if (nocase_) {
          lo = fold(lo);
          hi = fold(hi);
          x = fold(x);
        }
        pi += 2;
        pl -= 2;
        if (x >= lo && x <= hi) hit = true;
      } else if (eq(pat(pi), c)) {
        hit = true;
      }
      pi++;
      pl--;
    }
    return hit != negate;
  }

  // classMatches, each (class, byte) walked once.
  struct ClassSeen {
    int8_t hit[256];
    size_t pi, pl;  // where the walk ends
  };
  bool classRemembered(size_t& pi, size_t& pl, unsigned char c) {
    auto [it, fresh] = classes_.try_emplace(pi);
    ClassSeen& seen = it->second;
    if (fresh) std::fill(std::begin(seen.hit), std::end(seen.hit), int8_t{-1});
    if (seen.hit[c] < 0) {
      size_t endPi = pi, endPl = pl;
      seen.hit[c] = classMatches(endPi, endPl, c) ? 1 : 0;
      seen.pi = endPi;
      seen.pl = endPl;
    }
    pi = seen.pi;
    pl = seen.pl;
    return seen.hit[c] == 1;
  }

  bool match(size_t pi, size_t si) {
    size_t pl = p_.size() - pi, sl = s_.size() - si;
    while (pl > 0 && sl > 0) {
      switch (pat(pi)) {
        case '*':
          while (pl > 1 && pat(pi + 1) == '*') {
            pi++;
            pl--;
          }
          if (pl == 1) return true;
          return anyFrom(pi + 1, si);
        case '?':
          si++;
          sl--;
          break;
        case '[':
          if (!classRemembered(pi, pl, str(si))) return false;
          si++;
          sl--;
          break;
        case '\\':
          if (pl >= 2) {
            pi++;
            pl--;
          }
          [[fallthrough]];
        default:
          if (!eq(pat(pi), str(si))) return false;
          si++;
          sl--;
      }
      pi++;
      pl--;
      if (sl == 0) {
        while (pl > 0 && pat(pi) == '*') {
          pi++;
          pl--;
        }
        break;
      }
    }
    return pl == 0 && sl == 0;
  }

  std::string_view p_, s_;
  bool nocase_;
  std::vector<int> slot_;  // pattern offset -> row of memo_, or -1
  std::vector<std::vector<int8_t>> memo_, any_;
  std::unordered_map<size_t, ClassSeen> classes_;  // by the offset of "["
};

inline bool ReferenceMatch(std::string_view pattern, std::string_view str, bool nocase) {
  return GlobReference(pattern, str, nocase).Run();
}

}  // namespace velk::test
