// Loading: defaults, then the file (YAML or ".conf" lines), then the
// environment; folding of the save rules, the default port, the checks and
// the first publication.
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "conf/checks.h"
#include "conf/conf.h"
#include "conf/config.h"
#include "util/util.h"

namespace velk::conf {

namespace {

// Null until InitConfig has loaded a configuration; HaveConfig tests exactly this.
std::unique_ptr<Config> g_config;
std::string g_confPath;

Error readWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  *out = ss.str();
  return {};
}

// A YAML scalar typed as the YAML 1.1 rules give it: quoted scalars are
// text; plain ones may be null, a boolean, an integer or a float.
struct Scalar {
  enum Type { Null, Bool, Int, Float, Text } type = Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string text;
};

// Sets *v only on a match. The comma expression assigns first and then returns true, so a match on
// "no" still returns true, with *v false. Spellings outside the lists, such as "yEs", are not
// booleans.
bool isYAMLBool(const std::string& s, bool* v) {
  static constexpr std::string_view yes[] = {"yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
  static constexpr std::string_view no[] = {"no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
  for (auto y : yes)
    if (s == y) return *v = true, true;
  for (auto n : no)
    if (s == n) return *v = false, true;
  return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan forms.
bool isYAMLFloat(const std::string& s, double* v) {
  static constexpr std::string_view pinf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view ninf[] = {"-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view nan[] = {".nan", ".NaN", ".NAN"};
  for (auto p : pinf)
    if (s == p) return *v = HUGE_VAL, true;
  for (auto n : ninf)
    if (s == n) return *v = -HUGE_VAL, true;
  for (auto n : nan)
    if (s == n) return *v = std::nan(""), true;
  size_t i = 0;
  // Skips a run of digits and returns its length, so that a caller can demand at least one.
  auto digits = [&] {
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    return i - st;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      i++;
      // Digits after the point are optional here, so "1." is a float, whereas a lone "." was
      // refused above.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: "1.5gb" stops at the 'g' and so stays text.
  if (i != s.size()) return false;
  double d = 0;
  if (!read::ParseFloat(s, 64, &d).empty()) return false;
  *v = d;
  return true;
}

// Tries the types in a fixed order: null, quoted text, boolean, integer, float, then text as the
// fallback. Integer must come before float, because a plain "12" also fits the float pattern.
Scalar classify(const YAML::Node& n) {
  Scalar s;
  if (n.IsNull()) return s;
  s.text = n.Scalar();
  const std::string& tag = n.Tag();
  // yaml-cpp gives a quoted scalar the tag "!", so a quoted "yes" or "12" stays text and is not
  // turned into a boolean or number.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    s.type = Scalar::Text;
    return s;
  }
  if (isYAMLBool(s.text, &s.b)) {
    s.type = Scalar::Bool;
    return s;
  }
  std::string plain;
  // Underscores are dropped for the number tests alone, so 1_000 reads as 1000, while s.text keeps
  // the original spelling.
  for (char c : s.text)
    if (c != '_') plain += c;
  if (!plain.empty() && read::ParseInt(plain, 64, &s.i).empty()) {
    s.type = Scalar::Int;
    return s;
  }
  if (isYAMLFloat(plain, &s.f)) {
    s.type = Scalar::Float;
    return s;
  }
  s.type = Scalar::Text;
  return s;
}

std::string floatText(double d) {
  char buf[64];
  // Fixed notation avoids exponents: 1e3 becomes "1000". A value too long for the buffer, such as
  // 1e100 with its 101 digits, makes to_chars fail and falls back to std::to_string.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(d);
  return std::string(buf, r.ptr);
}

// Gives the text a String, list or map field receives. A plain yes arrives as "1", while a quoted
// "yes" keeps its word. Null has empty text and takes the default branch.
std::string scalarText(const Scalar& s) {
  switch (s.type) {
    case Scalar::Bool: return s.b ? "1" : "0";
    case Scalar::Int: return std::to_string(s.i);
    case Scalar::Float: return floatText(s.f);
    default: return s.text;
  }
}

// Names the section too: several have a Port.
std::string decodeErr(const SectionDecl& s, const FieldDecl& f, const std::string& why) {
  return "yaml: cannot decode " + QualifiedName(s, f) + ": " + why + Allows(s, f);
}

// Converts one YAML value into the field's kind, leniently.
Error decodeValue(const SectionDecl& sd, const FieldDecl& f, const YAML::Node& n, Config& c) {
  // The casts below depend on f.kind naming the real type behind this address.
  void* p = f.addr(c);
  if (n.IsNull()) return {};
  if (f.kind == read::Kind::StringList) {
    auto& list = *static_cast<StringList*>(p);
    // A list in the file replaces what the field held, unlike a map, whose keys are added to the
    // existing ones.
    list.clear();
    if (n.IsSequence()) {
      for (const auto& item : n) {
        if (!item.IsScalar() && !item.IsNull()) return Error::New(decodeErr(sd, f, "a list item is not a scalar"));
        list.push_back(scalarText(classify(item)));
      }
      return {};
    }
    if (!n.IsScalar()) return Error::New(decodeErr(sd, f, "expected a list"));
    std::string t = scalarText(classify(n));
    // A single scalar is accepted as a comma-separated list, so "a,b" gives two items. Empty text
    // leaves the list empty and is not split.
    if (!t.empty()) list = read::Split(t, ',');
    return {};
  }
  if (f.kind == read::Kind::StringMap) {
    if (!n.IsMap()) return Error::New(decodeErr(sd, f, "expected a mapping"));
    auto& m = *static_cast<StringMap*>(p);
    for (const auto& kv : n) {
      if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull()))
        return Error::New(decodeErr(sd, f, "expected text keys and values"));
      // Keys are stored in lower case, so two keys that differ only in case share one entry and
      // the later one wins.
      m[read::ToLower(kv.first.Scalar())] = scalarText(classify(kv.second));
    }
    return {};
  }
  if (!n.IsScalar()) return Error::New(decodeErr(sd, f, "expected a scalar"));
  Scalar s = classify(n);
  std::string e;
  switch (f.kind) {
    case read::Kind::String:
      *static_cast<std::string*>(p) = scalarText(s);
      return {};
    case read::Kind::Int64: {
      auto* v = static_cast<int64_t*>(p);
      if (s.type == Scalar::Int) *v = s.i;
      else if (s.type == Scalar::Bool) *v = s.b ? 1 : 0;
      else if (s.type == Scalar::Float) {
        // Accepts whole floats within int64 range: 3.0 becomes 3 and 3.5 is refused. The upper
        // bound is exclusive because 2^63 is exact as a double but does not fit. The negated form
        // also refuses NaN, for which every comparison is false.
        if (!(std::trunc(s.f) == s.f && s.f >= -9223372036854775808.0 && s.f < 9223372036854775808.0))
          return Error::New(decodeErr(sd, f, "cannot take " + s.text + " as an integer"));
        *v = static_cast<int64_t>(s.f);
      } else if (s.text.empty()) *v = 0;
      else e = read::ParseInt(s.text, 64, v);
      break;
    }
    case read::Kind::Float32: {
      double d = 0;
      if (s.type == Scalar::Int) d = static_cast<double>(s.i);
      else if (s.type == Scalar::Float) d = s.f;
      else if (s.type == Scalar::Bool) d = s.b ? 1 : 0;
      else if (!s.text.empty()) e = read::ParseFloat(s.text, 32, &d);
      // Narrowing to float is the last step and runs only if the text parsed, so an earlier error
      // is not overwritten.
      if (e.empty()) e = read::ToFloat32(d, s.text, static_cast<float*>(p));
      break;
    }
    case read::Kind::Bool: {
      auto* v = static_cast<bool*>(p);
      if (s.type == Scalar::Bool) *v = s.b;
      else if (s.type == Scalar::Int) *v = s.i != 0;
      else if (s.type == Scalar::Float) *v = s.f != 0;
      else if (s.text.empty()) *v = false;
      else e = read::ParseBool(s.text, v);
      break;
    }
    case read::Kind::Duration: {
      auto* v = static_cast<Duration*>(p);
      // A bare integer is taken as a count of Duration's own ticks. Other non-empty values go to
      // ParseDuration with their original text.
      if (s.type == Scalar::Int) *v = Duration{s.i};
      else if (s.type == Scalar::Text && s.text.empty()) *v = Duration{0};
      else e = read::ParseDuration(s.text, v);
      break;
    }
    default:
      return Error::New(decodeErr(sd, f, "unsupported kind"));
  }
  // The converters report failure as non-empty text; this one place adds the field's name and the
  // values it allows.
  if (!e.empty()) return Error::New(decodeErr(sd, f, e));
  return {};
}

const SectionDecl* sectionByKey(const std::string& key) {
  std::string k = read::ToLower(key);
  const SectionDecl* found = nullptr;
  // Matches either name in any letter case. An empty altName is skipped, since it would otherwise
  // match an empty key. The loop does not stop at a match, so the last matching section is
  // returned.
  for (auto& s : Sections())
    if (read::ToLower(s.fileName) == k || (!s.altName.empty() && read::ToLower(s.altName) == k)) found = &s;
  return found;
}

const FieldDecl* fieldByKey(const SectionDecl& s, const std::string& key) {
  std::string k = read::ToLower(key);
  for (auto& f : s.fields)
    if (read::ToLower(f.name) == k) return &f;
  return nullptr;
}

// Returns the extension with its dot, "velk.yml" giving ".yml". A dot before the last slash
// belongs to a directory, so "conf.d/velk" has no extension.
std::string extensionOf(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// A start-up warning, before the log exists.
void warn(const std::string& path, const std::string& what) {
  std::string line = "Warn " + path + ": " + what + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

Error loadYAML(const std::string& path, Config* root, FileSettings* given) {
  std::string text;
  if (Error e = readWholeFile(path, &text); !e.ok()) return e;
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& ex) {
    return Error::New("yaml: " + path + ": " + ex.what());
  }
  // An empty document is valid and gives no settings, so the defaults stay in force.
  if (doc.IsNull()) return {};
  if (!doc.IsMap()) return Error::New("yaml: " + path + ": the document is not a mapping of sections");
  for (const auto& sec : doc) {
    if (!sec.first.IsScalar()) continue;
    const SectionDecl* sd = sectionByKey(sec.first.Scalar());
    // Unknown sections and keys only cause a warning, whereas a known section of the wrong shape
    // or a value that cannot be decoded stops the load.
    if (!sd) {
      warn(path, "unknown section " + sec.first.Scalar() + " is ignored");
      continue;
    }
    if (sec.second.IsNull()) continue;
    if (!sec.second.IsMap())
      return Error::New("yaml: " + path + ": section " + sec.first.Scalar() + " is not a mapping");
    for (const auto& kv : sec.second) {
      if (!kv.first.IsScalar()) continue;
      const FieldDecl* fd = fieldByKey(*sd, kv.first.Scalar());
      if (!fd) {
        warn(path, "unknown key " + kv.first.Scalar() + " in section " + sec.first.Scalar() + " is ignored");
        continue;
      }
      if (kv.second.IsNull()) continue;  // a key without a value keeps what it had
      if (Error e = decodeValue(*sd, *fd, kv.second, *root); !e.ok()) return e;
      // Recorded only after a successful decode; mergeFileValues copies just the fields in this
      // list.
      given->push_back(fd);
    }
  }
  return {};
}

// The line format: every field whose classic key the file holds is given.
Error loadLines(const std::string& path, Config* root, FileSettings* given) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  StringMap table;
  if (auto e = read::SetupConfig(in, &table); !e.empty()) return Error::New(e);
  // The refs point into *root, so SetDudod writes the table's values straight into the caller's
  // Config.
  auto refs = FieldRefs(*root);
  if (auto e = read::SetDudod(table, refs); !e.empty()) return Error::New(e);
  // Collects the table keys that belong to a declared field; those left over are warned about
  // below.
  std::set<std::string> known;
  for (auto& s : Sections())
    for (auto& f : s.fields) {
      if (f.dudod.empty()) continue;
      // The lookup uses the lower-case name, so it relies on SetupConfig's table holding
      // lower-case keys.
      std::string key = read::ToLower(f.dudod);
      if (!table.contains(key)) continue;
      known.insert(key);
      given->push_back(&f);
    }
  for (auto& kv : table)
    if (!known.contains(kv.first)) warn(path, "unknown key " + kv.first + " is ignored");
  return {};
}

// The file's values, and which settings it gives.
Error fileValues(const std::string& path, Config* root, FileSettings* given) {
  // The extension alone picks the parser, and the comparison is case-sensitive: ".YML" is refused,
  // as is a name without an extension.
  std::string ext = extensionOf(path);
  if (ext == ".yml" || ext == ".yaml") return loadYAML(path, root, given);
  if (ext == ".conf") return loadLines(path, root, given);
  return Error::New(path + " the file name extension is invalid ");
}

}  // namespace

Error getFileValues(const std::string& path, Config* root, FileSettings* given) {
  return fileValues(path, root, given);
}

// Copies only the fields the file gave, so a field it left out keeps the value in dst instead of
// taking the blank one from file.
void mergeFileValues(Config& dst, Config& file, const FileSettings& given) {
  for (const FieldDecl* f : given) {
    void* d = f->addr(dst);
    void* v = f->addr(file);
    switch (f->kind) {
      case read::Kind::Bool: *static_cast<bool*>(d) = *static_cast<bool*>(v); break;
      case read::Kind::Int64: *static_cast<int64_t*>(d) = *static_cast<int64_t*>(v); break;
      case read::Kind::Float32: *static_cast<float*>(d) = *static_cast<float*>(v); break;
      case read::Kind::Duration: *static_cast<Duration*>(d) = *static_cast<Duration*>(v); break;
      case read::Kind::String: *static_cast<std::string*>(d) = *static_cast<std::string*>(v); break;
      case read::Kind::StringList: *static_cast<StringList*>(d) = *static_cast<StringList*>(v); break;
      case read::Kind::StringMap:
        // Maps merge key by key: {a:1, b:2} in dst with {b:3} from the file gives {a:1, b:3}.
        for (auto& [k, val] : *static_cast<StringMap*>(v)) (*static_cast<StringMap*>(d))[k] = val;
        break;
      default: break;
    }
  }
}


// A given path is returned without checking that it exists, so a wrong one fails later when it is
// opened. Otherwise the first name in defaultValues that exists is used. An empty result means
// there is no file.
std::string getDefaultConfig(const std::string& path) {
  if (!path.empty()) return path;
  for (auto name : defaultValues) {
    struct stat st;
    std::string n(name);
    if (::stat(n.c_str(), &st) == 0) return n;
  }
  return {};
}

namespace {
Error unmarshal(const std::string& path, Config* root, std::string* used) {
  std::string p = getDefaultConfig(path);
  if (used) *used = p;
  // These refs point into *root and serve both the defaults and the final Set. They stay usable in
  // between because mergeFileValues assigns to the fields in place.
  auto refs = FieldRefs(*root);
  if (auto e = read::SetDefault(refs); !e.empty()) return Error::New(e);
  if (!p.empty()) {
    // The file is decoded into a Config of its own, so a decoding error leaves *root with just the
    // defaults.
    auto file = std::make_unique<Config>();
    FileSettings given;
    if (Error e = fileValues(p, file.get(), &given); !e.ok()) return e;
    mergeFileValues(*root, *file, given);
  }
  // Must come last, so that its values override those from the file and the defaults.
  if (auto e = read::Set(refs); !e.empty()) return Error::New(e);
  return {};
}
}  // namespace

Error Unmarshal(const std::string& path, Config* root) { return unmarshal(path, root, nullptr); }

// Joins split pairs into one rule each: {"900", "1", "300", "10"} becomes {"900 1", "300 10"}. An
// empty list or one with an odd count is returned unchanged.
StringList ToSave(const StringList& save) {
  if (save.empty() || save.size() % 2 != 0) return save;
  StringList out;
  for (size_t i = 0; i < save.size(); i++) {
    const std::string& item = save[i];
    // An item with a space is already a full rule and is kept whole. The second test keeps a last
    // item without a partner from reading past the end.
    if (item.find(' ') != std::string::npos || i + 1 == save.size()) {
      out.push_back(item);
      continue;
    }
    out.push_back(item + " " + save[i + 1]);
    // Skips the partner just joined, on top of the loop's own step.
    i++;
  }
  return out;
}

// Fills in the port only when it is 0 and SSL is off. With SSL enabled a 0 stays, and a port that
// was set is left alone.
void SetDefaultPort(Config& c) {
  if (!c.ssl.Enable && c.network.Port == 0) c.network.Port = 6359;
}

// Returns empty text on success and the error's text otherwise. The save rules and the port are
// settled before CheckConfig, so the checks see the final values.
std::string InitConfig(const std::string& path) {
  auto root = std::make_unique<Config>();
  std::string used;
  if (Error e = unmarshal(path, root.get(), &used); !e.ok()) return e.Text();
  root->rdb.Save = ToSave(root->rdb.Save);
  SetDefaultPort(*root);
  // Replaces and destroys the previous Config, so references obtained from GetConfig before this
  // point become invalid. From here on GetConfig returns the new record, although the checks are
  // still to come.
  g_config = std::move(root);
  g_confPath = used;
  if (!used.empty()) util::RemoveStaleTemps(used);
  if (Error e = CheckConfig(*g_config); !e.ok()) return e.Text();
  std::shared_ptr<Conf> conf;
  if (Error e = loadConf(*g_config, &conf); !e.ok()) return e.Text();
  // Reached only when both the checks and loadConf succeed, so a failed load publishes nothing.
  PublishConf(std::move(conf));
  return {};
}

// Dereferences the pointer without a test, so InitConfig must have stored a Config first; callers
// that may run earlier ask HaveConfig.
Config& GetConfig() { return *g_config; }
bool HaveConfig() { return g_config != nullptr; }
// Empty when the configuration was built without a file.
const std::string& ConfFilePath() { return g_confPath; }

}  // namespace velk::conf
