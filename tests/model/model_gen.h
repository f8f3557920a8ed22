#pragma once
// The workload's generators: one per command, each giving valid arguments
// over a small key space of a few types, so commands meet keys of the right
// and of the wrong type.
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace velk::model {

using Cmd = std::vector<std::string>;

struct Rng {
  std::mt19937_64 g;
  int below(int n) { return n <= 0 ? 0 : int(g() % uint64_t(n)); }
  bool chance(int pct) { return below(100) < pct; }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
};

// Key families: a key's name says the type its generators give it.
enum Fam { kStr, kNum, kBit, kList, kHash, kSet, kZset, kGeo, kHll, kStream, kDst, kFamCount };

struct Ctx {
  Rng rng;
  int db = 0;              // database the main connection has selected
  int filler = 0;          // filler keys f:0 .. f:<filler-1>
  bool late = false;       // the last tenth of the run
  bool shortTtls = true;   // expiries that pass during the run
  int sinkPort = 0;        // MIGRATE's target
  std::string sha;         // the runner script's digest
  std::vector<std::string> payloads;  // DUMP payloads for RESTORE
  std::set<std::string> noScript;     // commands scripts may not call
  std::set<std::string> skip;         // generators left out (diagnosis)
  long long nextStreamId = 1;
  int fresh = 0;                      // destinations o0 .. o<fresh-1> made so far
  std::deque<Cmd> followUps;          // pushes that serve blocked clients
  std::deque<std::pair<int, Cmd>> later;  // commands held for that many batches

  std::string key(Fam f);
  // A store's destination: a shared one, a key of the family, or a fresh
  // one that nothing writes again, so a difference stays to be seen.
  std::string dst(Fam f);
  std::string member() { return "m" + std::to_string(rng.below(16)); }
  std::string setMember() { return rng.chance(50) ? member() : std::to_string(rng.between(1, 20)); }
  std::string elem() { return rng.chance(50) ? "e" + std::to_string(rng.below(10)) : std::to_string(rng.below(50)); }
  std::string field() { return "f" + std::to_string(rng.below(8)); }
  std::string word();
  std::string num(int lo, int hi) { return std::to_string(rng.between(lo, hi)); }
  std::string score();
  std::string group() { return "g" + std::to_string(rng.below(2)); }
  std::string consumer() { return "c" + std::to_string(rng.below(3)); }
  std::string streamId() { return std::to_string(rng.between(1, int(nextStreamId))) + "-1"; }
  std::string newStreamId() { return std::to_string(nextStreamId++) + "-1"; }
  std::string lon() { return std::to_string(13.0 + rng.below(1000) / 1000.0); }
  std::string lat() { return std::to_string(38.0 + rng.below(1000) / 1000.0); }
  // Milliseconds: short enough to pass during the run, or long.
  std::string ttlMs(int shortPct) { return shortTtls && rng.chance(shortPct) ? num(20, 400) : num(2000000, 9000000); }
  // Milliseconds from now for an absolute expiry, short or long.
  long long atMs(int shortPct) { return shortTtls && rng.chance(shortPct) ? rng.between(100, 400) : 5000000; }
};

enum Kind { kWrite, kRead, kBlocking };

struct Gen {
  const char* name;
  int weight;
  Kind kind;
  Cmd (*make)(Ctx&);
  bool (*allowed)(const Ctx&) = nullptr;  // null: always
};

// Every generator; a name may have several (a blocking and a plain form).
std::span<const Gen> Generators();

struct Exclusion {
  const char* name;
  const char* reason;
};
// Replicated commands the workload leaves out, with why.
std::span<const Exclusion> Exclusions();

// The model's key names; filler keys and fresh destinations aside.
std::vector<std::string> ModelKeys();

// The script that runs the commands packed in its ARGV.
const std::string& RunnerScript();

// One generated command of kind write or read, or a script call, usable
// inside MULTI and inside a script when `inScript`.
Cmd PlainCommand(Ctx& c, bool inScript);
// The next generator by weight among those allowed.
const Gen& PickGenerator(Ctx& c);
// The commands that build a key of each family before the run.
std::vector<Cmd> Population(Ctx& c);
// The push that serves a client blocked by `cmd`.
Cmd ServingPush(Ctx& c, const Cmd& cmd);
// A destination made, and a key given a few milliseconds to live; a command
// that reads that key and replaces the destination waits in `c.later` for
// two batches, to meet the key expired.
std::vector<Cmd> ExpiringSource(Ctx& c);

}  // namespace velk::model
