// Every setting of the field table meets every door (a YAML file, a .conf
// file, the environment, CONFIG SET) with the same probes, its range's ends
// among them: a value is taken as written and within the range the setting
// declares, or refused with a text that names the setting.
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "conf/config.h"
#include "conf/config_get.h"
#include "helpers.h"

namespace velk::conf {
namespace {

using testing::ScopedEnv;
using testing::ScratchDir;

std::string decimal(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string out;
  for (; u; u /= 10) out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  return neg ? "-" + out : out;
}

// The shortest decimal that reads back as `v` exactly.
std::string real(double v) {
  char buf[40];
  for (int digits = 1; digits <= 17; digits++) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

// What every setting meets, then its range's ends and one past each.
std::vector<std::string> probes(const FieldDecl& f) {
  std::vector<std::string> p = {"0", "-1", "1", "2147483648", "9223372036854775807", "nan", "inf", "", "word"};
  const Values& v = f.values;
  switch (v.kind) {
    case Values::Int:
      for (__int128 x : {__int128(v.lo) - 1, __int128(v.lo), __int128(v.hi), __int128(v.hi) + 1}) p.push_back(decimal(x));
      break;
    case Values::Bytes:
      for (__int128 x : {__int128(v.blo) - 1, __int128(v.blo), __int128(v.bhi), __int128(v.bhi) + 1})
        if (x >= 0) p.push_back(decimal(x));
      break;
    case Values::Real:
      p.push_back(real(std::nextafter(v.flo, -FLT_MAX)));
      p.push_back(real(v.flo));
      p.push_back(real(std::nextafter(v.flo, FLT_MAX)));
      p.push_back(real(v.fhi));
      p.push_back(real(static_cast<double>(v.fhi) * 1.001));
      p.push_back("1e-50");   // below the smallest float
      p.push_back("1e-400");  // below the smallest double
      break;
    case Values::Time:
      for (__int128 x : {__int128(v.lo), __int128(v.hi) - 1, __int128(v.hi)}) p.push_back(decimal(x) + "ns");
      break;
    case Values::Text:
      break;
  }
  return p;
}

// The probe as a YAML scalar: texts quoted, numbers as written.
std::string yamlScalar(const FieldDecl& f, const std::string& probe) {
  bool text = f.kind == read::Kind::String || f.kind == read::Kind::StringList || f.kind == read::Kind::StringMap;
  if (text || probe.empty()) return quoteYAML(probe);
  if (probe == "nan") return ".nan";
  if (probe == "inf") return ".inf";
  return probe;
}

std::string lower(std::string_view s) { return read::ToLower(s); }

// A refusal names the setting: by its field name, its classic key or the
// CONFIG SET parameter.
bool namesSetting(const std::string& refusal, const FieldDecl& f) {
  std::string t = lower(refusal);
  if (t.find(lower(f.name)) != std::string::npos) return true;
  return !f.dudod.empty() && t.find(lower(f.dudod)) != std::string::npos;
}

// A setting whose check depends on another one: TLS on needs the
// certificate file, and the refusal names that file's setting.
bool namesWhatItNeeds(const std::string& refusal, const SectionDecl& s, const FieldDecl& f) {
  return s.id == Sec::SSL && f.name == "Enable" && refusal.find("SSL.TlsCertFile") != std::string::npos;
}

// The number of open files may lower MaxClients (with a notice).
bool fittedToLimits(const FieldDecl& f) { return f.name == "MaxClients"; }

// A number whose digits, the exponent's aside, are not all 0.
bool nonZero(const std::string& probe) { return probe.find_first_of("123456789") < probe.find_first_of("eE"); }

// An accepted value is within the declared range and is the probe itself,
// but where the setting gives 0 (or less) a meaning of its own.
void expectTaken(const SectionDecl& s, const FieldDecl& f, Config c, const std::string& probe) {
  Error e = CheckValue(s, f, c);
  EXPECT_TRUE(e.ok()) << "accepted outside the declared range: " << e.Text();
  const void* p = f.addr(c);
  switch (f.values.kind) {
    case Values::Int: {
      int64_t want = 0;
      if (!read::ParseInt(probe, 64, &want).empty()) return;
      if ((want <= 0 && !f.values.words.empty()) || fittedToLimits(f)) return;
      EXPECT_EQ(*static_cast<const int64_t*>(p), want);
      break;
    }
    case Values::Real: {
      double want = 0;
      if (read::ParseFloat(probe, 32, &want).empty()) {
        EXPECT_EQ(*static_cast<const float*>(p), static_cast<float>(want));
      }
      if (nonZero(probe)) {
        EXPECT_NE(*static_cast<const float*>(p), 0.0f) << "a number other than 0 is taken as 0";
      }
      break;
    }
    case Values::Bytes:
      EXPECT_EQ(*static_cast<const std::string*>(p), probe);
      break;
    default:
      break;
  }
}

// A setting and a probe.
struct Trial {
  const SectionDecl* s;
  const FieldDecl* f;
  std::string probe;
};

// Every setting (or only those CONFIG SET reaches by their field's name)
// with every probe, grouped by probe.
std::map<std::string, std::vector<Trial>> trialsByProbe(bool settableOnly) {
  std::map<std::string, std::vector<Trial>> byProbe;
  for (const SectionDecl& s : Sections())
    for (const FieldDecl& f : s.fields)
      if (!settableOnly || SettableField(lower(f.name)) == &f)
        for (const std::string& probe : probes(f)) byProbe[probe].push_back({&s, &f, probe});
  return byProbe;
}

// The doors as start-up and CONFIG SET take them: a file or the
// environment read into the record, then the section's check, the one
// every value passes. The record holds the defaults; after each trial the
// setting gets its default back.
struct Doors {
  const ScratchDir& dir;
  const Config& defaults;
  Config c = defaults;
  int tried = 0;

  // Judges the outcome of one trial, then puts the default back.
  void judge(const Trial& t, const Error& e, const std::string& refusal) {
    SCOPED_TRACE(QualifiedName(*t.s, *t.f) + " = '" + t.probe + "'");
    tried++;
    if (e.ok())
      expectTaken(*t.s, *t.f, c, t.probe);
    else
      EXPECT_TRUE(namesSetting(refusal, *t.f) || namesWhatItNeeds(refusal, *t.s, *t.f)) << refusal;
    mergeFileValues(c, const_cast<Config&>(defaults), {t.f});
  }

  // The section's check of what a door read.
  void check(const Trial& t) {
    c.rdb.Save = ToSave(c.rdb.Save);
    // MaxClients fits the open-files limit and says so on standard output.
    bool quiet = fittedToLimits(*t.f);
    if (quiet) ::testing::internal::CaptureStdout();
    Error e = CheckSection(c, t.s->id);
    if (quiet) ::testing::internal::GetCapturedStdout();
    judge(t, e, e.Text());
  }

  // One file gives every trial's setting its probe. A setting the reader
  // refuses must be named in the refusal: it is judged, left out, and the
  // rest read again.
  void file(const std::string& name, const std::string& head, std::vector<Trial> trials,
            const std::function<std::string(const Trial&)>& line) {
    while (!trials.empty()) {
      std::string text = head;
      for (const Trial& t : trials) text += line(t);
      ::unlink(name.c_str());  // a new file: rewriting one in place waits for the disk
      dir.write(name, text);
      Config file;
      FileSettings given;
      if (Error e = getFileValues(name, &file, &given); !e.ok()) {
        auto named = std::find_if(trials.begin(), trials.end(), [&](const Trial& t) {
          std::string q = QualifiedName(*t.s, *t.f);
          return e.Text().find(q + ":") != std::string::npos || e.Text().find("\"" + q + "\"") != std::string::npos;
        });
        ASSERT_NE(named, trials.end()) << "the refusal names none of the settings read: " << e.Text();
        judge(*named, e, e.Text());
        trials.erase(named);
        continue;
      }
      for (const Trial& t : trials) {
        mergeFileValues(c, file, {t.f});
        check(t);
      }
      return;
    }
  }

  void yaml(const std::vector<Trial>& trials) {
    // Grouped by section: one mapping each.
    std::vector<Trial> sorted = trials;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Trial& a, const Trial& b) { return a.s < b.s; });
    for (size_t i = 0; i < sorted.size();) {
      size_t j = i;
      while (j < sorted.size() && sorted[j].s == sorted[i].s) j++;
      std::vector<Trial> one(sorted.begin() + i, sorted.begin() + j);
      file("conf.yaml", std::string(sorted[i].s->fileName) + ":\n", one, [](const Trial& t) {
        return "  " + std::string(t.f->name) + ": " + yamlScalar(*t.f, t.probe) + "\n";
      });
      i = j;
    }
  }

  void confLines(const std::vector<Trial>& trials) {
    std::vector<Trial> keyed;
    for (const Trial& t : trials)
      if (!t.f->dudod.empty()) keyed.push_back(t);
    file("x.conf", "", keyed, [](const Trial& t) {
      return std::string(t.f->dudod) + " " + (t.probe.empty() ? "\"\"" : t.probe) + "\n";
    });
  }

  void environment(const std::vector<Trial>& trials) {
    for (const Trial& t : trials) {
      if (t.f->env.empty()) continue;
      ScopedEnv env(std::string(t.f->env).c_str(), t.probe.c_str());
      std::vector<read::FieldRef> refs;
      for (const read::FieldRef& r : FieldRefs(c))
        if (r.env == t.f->env) refs.push_back(r);
      std::string err = read::Set(refs);
      if (!err.empty()) judge(t, Error::New(err), err);
      else check(t);
    }
  }

  void configSet(const std::vector<Trial>& trials) {
    for (const Trial& t : trials) {
      std::string param = lower(t.f->name);
      const FieldDecl* target = SettableField(param);
      if (target && target != t.f) continue;  // CONFIG SET reaches another setting by that name
      Error e = SetConfigField(c, param, t.probe);
      judge(t, e, !e.ok() ? SetRefusal(param, t.probe, e) : "");
    }
  }
};

TEST(ConfValues, EverySettingAtEveryDoorIsTakenOrRefusedByName) {
  ScratchDir dir;
  ASSERT_EQ(InitConfig(""), "");
  const Config defaults = GetConfig();
  // Grouped by probe: a file holds them all.
  Doors doors{dir, defaults};
  for (const auto& [probe, trials] : trialsByProbe(false)) {
    SCOPED_TRACE("probe '" + probe + "'");
    {
      SCOPED_TRACE("YAML");
      doors.yaml(trials);
    }
    {
      SCOPED_TRACE(".conf");
      doors.confLines(trials);
    }
    {
      SCOPED_TRACE("environment");
      doors.environment(trials);
    }
    {
      SCOPED_TRACE("CONFIG SET");
      doors.configSet(trials);
    }
  }
  EXPECT_GT(doors.tried, 3000);
}

// The same value in two records, by the setting's kind.
bool sameValue(const FieldDecl& f, Config& a, Config& b) {
  const void* x = f.addr(a);
  const void* y = f.addr(b);
  switch (f.kind) {
    case read::Kind::Bool: return *static_cast<const bool*>(x) == *static_cast<const bool*>(y);
    case read::Kind::Int64: return *static_cast<const int64_t*>(x) == *static_cast<const int64_t*>(y);
    case read::Kind::Float32: return *static_cast<const float*>(x) == *static_cast<const float*>(y);
    case read::Kind::Duration: return *static_cast<const Duration*>(x) == *static_cast<const Duration*>(y);
    case read::Kind::String: return *static_cast<const std::string*>(x) == *static_cast<const std::string*>(y);
    case read::Kind::StringList: return *static_cast<const StringList*>(x) == *static_cast<const StringList*>(y);
    case read::Kind::StringMap: return *static_cast<const StringMap*>(x) == *static_cast<const StringMap*>(y);
    default: ADD_FAILURE() << "a kind the test does not compare: " << f.name; return false;
  }
}

// Every value CONFIG SET takes, the ends of each range among them, reads
// back the same from CONFIG REWRITE's file, and that file passes the check
// a start makes. One rewrite per probe: every setting that takes it at once.
TEST(ConfValues, EveryValueTakenReadsBackFromTheRewrite) {
  ScratchDir dir;
  ASSERT_EQ(InitConfig(""), "");
  const Config defaults = GetConfig();
  int taken = 0;
  for (const auto& [probe, trials] : trialsByProbe(true)) {
    SCOPED_TRACE("probe '" + probe + "'");
    Config c = defaults;
    std::vector<const FieldDecl*> set;
    for (const Trial& t : trials)
      if (SetConfigField(c, lower(t.f->name), probe).ok()) set.push_back(t.f);
    taken += static_cast<int>(set.size());
    ::unlink(dir.file("back.yaml").c_str());  // a new file: rewriting one in place waits for the disk
    dir.write("back.yaml", RewriteConfig(c, ""));
    Config back;
    Error e = Unmarshal(dir.file("back.yaml"), &back);
    ASSERT_TRUE(e.ok()) << e.Text();
    e = CheckConfig(back);
    EXPECT_TRUE(e.ok()) << e.Text();
    for (const FieldDecl* f : set) EXPECT_TRUE(sameValue(*f, c, back)) << f->name;
  }
  EXPECT_GT(taken, 150);
}

// Values at a range's end work where the code takes them: a float at the
// top of its range reads back through CONFIG GET, truncated.
TEST(ConfValues, FloatExtremesReadBackTruncated) {
  ScratchDir dir;
  ASSERT_EQ(InitConfig(""), "");
  ASSERT_TRUE(SetConfigField("lfu-log-factor", real(FLT_MAX)).ok());
  ASSERT_TRUE(SetConfigField("lfu-decay-time", "2.75").ok());
  auto get = [](const char* name) { return ConfigGet(*GetConf(), name).at(0).second; };
  EXPECT_EQ(get("lfu-log-factor"), "340282346638528859811704183484516925440");
  EXPECT_EQ(get("lfu-decay-time"), "2");
  for (const char* v : {"nan", "inf", "-inf", "0"})
    EXPECT_FALSE(SetConfigField("lfu-log-factor", v).ok()) << v;
  EXPECT_EQ(get("lfu-log-factor"), "340282346638528859811704183484516925440") << "a refused value changes nothing";
}

}  // namespace
}  // namespace velk::conf
