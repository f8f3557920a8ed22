// CONFIG SET and CONFIG REWRITE back-ends.
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "conf/conf.h"
#include "conf/config.h"
#include "util/util.h"

namespace velk::conf {

namespace {

// The sections CONFIG SET offers a parameter to, in order; SSL is not one.
constexpr Sec kSetOrder[] = {Sec::Network,        Sec::General,     Sec::MemoryManagement, Sec::SnapShotting,
                             Sec::AppendOnlyMode, Sec::Security,    Sec::SlowLog,          Sec::Script,
                             Sec::Replication,    Sec::EventNotify, Sec::Advanced,         Sec::LazyFree,
                             Sec::Cluster,        Sec::Proxy,       Sec::IPTable,          Sec::Prometheus};

// Only the declared name is lowered, so `name` must already be in lower case: "maxclients" finds
// MaxClients, "MaxClients" finds nothing. Classic keys are compared as declared. The first field
// that fits by either name wins.
const FieldDecl* matchField(const SectionDecl& s, std::string_view name) {
  for (auto& f : s.fields) {
    if (read::ToLower(f.name) == name) return &f;
    if (s.classicKeys && f.dudod == name) return &f;
  }
  return nullptr;
}

using OldValue = std::variant<int64_t, std::string, float, StringList>;

// Stores `value` in the field; keeps the previous value in `old`.
Error assign(const FieldDecl& f, void* p, std::string_view value, OldValue* old) {
  // Each case must put into `old` the same type the field has, because restore picks the type to
  // write back from it. Parsing comes before any store, so a refused value leaves the field as it
  // was.
  switch (f.kind) {
    case read::Kind::Int64: {
      int64_t v = 0;
      if (!read::ParseDecimal(value, &v).empty()) return ErrValueType;
      *old = *static_cast<int64_t*>(p);
      *static_cast<int64_t*>(p) = v;
      return {};
    }
    case read::Kind::String:
      *old = *static_cast<std::string*>(p);
      // Any text is taken at this point; the section check that follows decides whether it is
      // allowed.
      static_cast<std::string*>(p)->assign(value);
      return {};
    case read::Kind::Float32: {
      double d = 0;
      if (!read::ParseFloat(value, 32, &d).empty()) return ErrValueType;
      *old = *static_cast<float*>(p);
      *static_cast<float*>(p) = static_cast<float>(d);
      return {};
    }
    case read::Kind::StringList: {
      StringList rules;
      // An empty value skips the splitting and clears the list.
      if (!value.empty()) {
        auto words = read::Split(value, ' ');
        // Words are taken two at a time: "900 1 300 10" becomes the rules "900 1" and "300 10",
        // while "900 1 300" has an odd count and is refused.
        if (words.size() % 2 != 0) return ErrValueType;
        for (size_t i = 0; i < words.size(); i += 2) rules.push_back(words[i] + " " + words[i + 1]);
      }
      *old = std::move(*static_cast<StringList*>(p));
      *static_cast<StringList*>(p) = std::move(rules);
      return {};
    }
    // Switches of kind Bool, durations and tables have no conversion here, so CONFIG SET can't
    // change them even if they are declared modifiable.
    default:
      return ErrValueType;
  }
}

// The type held in `old` decides how `p` is written, so both must come from the same successful
// assign. An untouched `old` holds an integer 0, which would be written over whatever the field
// is.
void restore(void* p, OldValue& old) {
  std::visit(
      [p](auto& v) {
        using T = std::decay_t<decltype(v)>;
        *static_cast<T*>(p) = std::move(v);
      },
      old);
}

void appendf(std::string& out, const char* f, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, f, args...);
  // A text that does not fit the buffer is left out whole rather than cut short.
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) out.append(buf, static_cast<size_t>(n));
}

// Six decimals ("10.000000"), unless they read back as another value: a
// small factor would become 0, which the check refuses.
std::string floatText(float v) {
  // Enough for the largest float: 39 digits, the point, six decimals and a sign.
  char six[64];
  std::snprintf(six, sizeof six, "%f", static_cast<double>(v));
  // Compared as floats, not doubles: 0.1f prints "0.100000" and reads back as the same float,
  // though the doubles differ. 0.0000001f prints "0.000000" and so takes the longer form.
  return static_cast<float>(std::strtod(six, nullptr)) == v ? std::string(six) : RealText(v);
}

// `p` must point at the type that `f.kind` names. The indentation is part of the YAML structure:
// two blanks place a field under its section, four place an item under its field.
void writeValue(std::string& out, const SectionDecl& s, const FieldDecl& f, const void* p,
                std::string_view master) {
  std::string name(f.name);
  switch (f.kind) {
    case read::Kind::Int64:
      appendf(out, "  %s: %lld\n", name.c_str(), static_cast<long long>(*static_cast<const int64_t*>(p)));
      break;
    case read::Kind::Float32:
      out += "  " + name + ": " + floatText(*static_cast<const float*>(p)) + "\n";
      break;
    case read::Kind::Bool:
      out += "  " + name + ": " + (*static_cast<const bool*>(p) ? "true" : "false") + "\n";
      break;
    case read::Kind::String: {
      // The replication master is taken from the caller's `master`, not from the record's own
      // Replicaof text.
      bool replicaof = s.id == Sec::Replication && f.name == "Replicaof";
      std::string_view v = replicaof ? master : std::string_view(*static_cast<const std::string*>(p));
      out += "  " + name + ": " + quoteYAML(v) + "\n";
      break;
    }
    case read::Kind::Duration:
      out += "  " + name + ": " + quoteYAML(read::FormatDuration(*static_cast<const Duration*>(p))) + "\n";
      break;
    case read::Kind::StringList: {
      auto& list = *static_cast<const StringList*>(p);
      if (list.empty() && s.emptyListQuoted) {
        out += "  " + name + ": \"\"\n";
        break;
      }
      out += "  " + name + ":\n";
      for (auto& item : list) out += "    - " + quoteYAML(item) + "\n";
      break;
    }
    case read::Kind::StringMap: {
      auto& m = *static_cast<const StringMap*>(p);
      // A key with nothing after it reads as null in YAML, so an empty table is written out as {}.
      if (m.empty()) {
        out += "  " + name + ": {}\n";
        break;
      }
      out += "  " + name + ":\n";
      for (auto& [k, v] : m) out += "    " + quoteYAML(k) + ": " + quoteYAML(v) + "\n";
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Double-quoted, with every control byte escaped: a line break or tab
// written as is would read back as a blank.
std::string quoteYAML(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up, such as those of UTF-8 text,
    // could count as below 0x20 and be escaped.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      // High half first, then low: byte 0x1b gives "\x1b".
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Error SetSectionField(Config& c, Sec sec, std::string_view name, std::string_view value) {
  const SectionDecl& s = Section(sec);
  const FieldDecl* f = matchField(s, name);
  if (!f) return ErrFieldNotExists;
  // Kept apart from the unknown name above: the field exists but is declared fixed while running.
  if (!f->modify) return ErrUnsupportedConfig;
  void* p = f->addr(c);
  OldValue old;
  if (Error e = assign(*f, p, value, &old); !e.ok()) return e;
  // The check reads the record itself, so the value has to be stored first and taken back on
  // refusal.
  if (Error e = CheckSection(c, sec); !e.ok()) {
    restore(p, old);
    return e;
  }
  return {};
}

// Finds the field without looking at its `modify` flag; SetSectionField refuses the fixed ones.
// `section` is written only when a field is found.
const FieldDecl* SettableField(std::string_view param, const SectionDecl** section) {
  for (Sec id : kSetOrder) {
    const SectionDecl& s = Section(id);
    if (const FieldDecl* f = matchField(s, param)) {
      if (section) *section = &s;
      return f;
    }
  }
  return nullptr;
}

Error SetConfigField(Config& c, std::string_view name, std::string_view value) {
  // The record as it was, kept again when the whole configuration is refused.
  Config before = c;
  // The first section that owns the parameter answers for it.
  const SectionDecl* owner = nullptr;
  if (!SettableField(name, &owner)) return ErrUnsupportedConfig;
  if (Error e = SetSectionField(c, owner->id, name, value); !e.ok()) return e;
  std::shared_ptr<Conf> conf;
  // The runtime record is built from the whole changed configuration and published only once that
  // succeeds. On failure the full copy is put back, since the section check may have normalised
  // more than the one field.
  if (Error e = loadConf(c, &conf); !e.ok()) {
    c = std::move(before);
    return e;
  }
  PublishConf(std::move(conf));
  return {};
}

std::string SetRefusal(std::string_view param, std::string_view value, const Error& e) {
  if (e == ErrFieldNotExists || e == ErrUnsupportedConfig) return "Unsupported CONFIG parameter: " + std::string(param);
  if (e == ErrDBFilename) return ErrDBFilename.Text();
  std::string out = "Invalid argument '" + std::string(value) + "' for CONFIG SET '" + std::string(param) + "'";
  const SectionDecl* s = nullptr;
  // The setting is looked up again because the error does not carry it. The tail from Allows tells
  // the client which values would be taken.
  if (const FieldDecl* f = SettableField(param, &s)) out += Allows(*s, *f);
  return out;
}

Error SetConfigField(std::string_view name, std::string_view value) {
  return SetConfigField(GetConfig(), name, value);
}

std::string RewriteSection(const Config& c, Sec sec, std::string_view master) {
  const SectionDecl& s = Section(sec);
  Config& mc = const_cast<Config&>(c);  // addr() is shared with the setters; nothing is written here
  std::string out(s.fileName);
  out += ":\n";
  for (auto& f : s.fields) {
    // The annotation is copied as it stands, so its declaration must supply its own YAML comment
    // mark.
    out += "  ";
    out.append(f.annotation);
    out += '\n';
    writeValue(out, s, f, f.addr(mc), master);
  }
  return out;
}

std::string RewriteConfig(const Config& c, std::string_view master) {
  // This text replaces the whole file, so a section missing from this list would lose its settings
  // on a rewrite. Unlike the CONFIG SET order, it includes SSL.
  static constexpr Sec order[] = {Sec::Network,     Sec::General,     Sec::MemoryManagement, Sec::SnapShotting,
                                  Sec::AppendOnlyMode, Sec::Security, Sec::SlowLog,          Sec::Script,
                                  Sec::LazyFree,    Sec::Replication, Sec::EventNotify,      Sec::Cluster,
                                  Sec::Advanced,    Sec::Proxy,       Sec::IPTable,          Sec::Prometheus,
                                  Sec::SSL};
  std::string out;
  for (Sec s : order) {
    out += RewriteSection(c, s, master);
    out += '\n';
  }
  return out;
}

std::string RewriteConfig(std::string_view master) { return RewriteConfig(GetConfig(), master); }

Error RewriteConfigFile(const std::string& path, const std::string& text) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // Only the ending counts, and in this exact case: "dir/dudod.conf" is refused, "dir/conf.yaml"
  // goes on.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && path.substr(dot) == ".conf")
    return ErrRewriteLineFormat;
  // A set may have been taken in its directory since the start.
  if (Error e = CheckNotInASet("the configuration file", path); !e.ok()) return e;
  // The mode 0600 is for a file that does not exist yet; an existing one keeps its permission
  // bits.
  if (util::Error err = util::WriteFileAtomic(path, text, 0600); !err.ok()) return Error::New(err.Text());
  return {};
}

}  // namespace velk::conf
