#pragma once
// One run of the workload: its connections, the command log, the batches
// sent while a save runs, and the report of what differs.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/model_gen.h"
#include "model/model_state.h"
#include "model/save_cut_model.h"
#include "support/resp.h"

namespace velk::model {

inline constexpr int kLongWaitMs = 180000;

struct Sent {
  int seq;
  int db;
  std::string text;
  bool inSave = false;
  std::string reply;
};

struct Blocker {
  test::RespClient c;
  long long id = 0;
  int db = 0;
  bool waiting = false;
};

// One run of the workload against one server.
struct Run {
  Settings s;
  Ctx ctx;
  test::RespClient main;
  std::vector<std::unique_ptr<Blocker>> blockers;
  std::vector<Sent> log;
  int seq = 0;
  int sent = 0;
  int inSave = 0;
  int cutSeq = 0;  // the first command after the save started
  std::vector<std::string> problems;
  std::function<void()> afterBatch;  // tracing: a check after every batch
};

// The last lines of a log.
std::string Tail(const std::string& text, int lines = 25);
// A command as one line, long words cut.
std::string ShortText(const Cmd& cmd);
// A background save is running.
bool Saving(test::RespClient& c);
// Every key name the run can have made.
std::vector<std::string> Universe(const Run& r);

void InitRun(Run& r, const Settings& s);
// The main connection and the blockers on `port`; MIGRATE goes to `sinkPort`.
bool ConnectRun(Run& r, int port, int sinkPort);
// The model's keys made anew, a warm-up, then the filler.
void Prepare(Run& r);
// `n` commands in pipelined batches; counts those that ran during a save.
void Drive(Run& r, int n);

// The outcome: `diffs` and the run's problems, each difference followed by
// the commands that named its key.
Outcome Finish(const char* name, const Run& r, const std::vector<std::string>& diffs, int compared);
Outcome Failed(const char* name, Run& r, const std::string& why);

}  // namespace velk::model
