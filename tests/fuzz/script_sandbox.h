#pragma once
// The scripting sandbox of the fuzz targets: an engine in this process (no
// listening socket), a caller without a connection whose user may run any
// command but the administrative and dangerous ones, a small time limit and
// memory budget, and scripts run the way EVAL runs them.
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../engine/engine_fixture.h"
#include "engine/acl/acl.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/net/client.h"
#include "engine/script/script.h"
#include "engine/net/loopconf.h"
#include "engine/script/scriptstate.h"
#include "log/log.h"

namespace velk::engine::fuzzing {

struct ScriptSandbox {
  std::unique_ptr<Server> server;
  Engine* e = nullptr;
  Client* caller = nullptr;
  std::unique_ptr<User> user;
  int wake[2] = {-1, -1};
};

// Stands for SCRIPT KILL: served while a run is past its time limit, it asks
// the run to stop.
inline void killTimedOut(EventLoop*, int, void*, int) {
  if (globalEngine && globalEngine->script_run.timedout) globalEngine->script_run.kill.store(true);
}

inline ScriptSandbox* NewSandbox() {
  auto cf = std::make_shared<conf::Conf>();
  testing::SetTestConf(*cf);
  cf->LuaTimeLimit = 50;
  cf->MaxMemory = 64ULL << 20;
  cf->ProtoMaxBulkLen = 1ULL << 20;
  conf::PublishConf(cf);
  // The slow-script warning of every timed-out input is noise here.
  log::InitLog("", define::LEVEL_FATAL, false);
  RefreshLoopConf();
  auto* box = new ScriptSandbox;
  util::Error err;
  box->e = testing::NewTestEngine("", cf->MaxClients, &box->server, &err);
  if (!box->e) abort();
  box->e->updateCachedTime();
  box->user = NewUser("fuzz");
  for (std::string_view rule : {"on", "nopass", "~*", "&*", "+@all", "-@admin", "-migrate"})
    if (!box->user->ACLSetUser(rule).ok()) abort();
  box->caller = NewFakeClient(box->e);
  box->caller->user = box->user.get();
  // A pipe that always reads ready: the loop served by a timed-out run
  // finds it at once.
  if (pipe(box->wake) != 0 || write(box->wake[1], "k", 1) != 1) abort();
  box->server->el->CreateFileEvent(box->wake[0], AE_READABLE, killTimedOut, nullptr);
  return box;
}

inline ScriptSandbox& Sandbox() {
  static ScriptSandbox* box = NewSandbox();
  return *box;
}

inline void SetArgs(Client* c, std::vector<std::string> argv) {
  c->argvOwned = std::move(argv);
  c->argvOwnedViews.assign(c->argvOwned.begin(), c->argvOwned.end());
  c->argc = static_cast<int>(c->argvOwned.size());
  c->argv = c->argvOwnedViews.data();
}

// EVAL body numkeys args... from the caller, speaking protocol `resp`.
inline void Eval(ScriptSandbox& box, std::string_view body, const std::vector<std::string>& args, int resp = 2) {
  std::vector<std::string> argv = {"EVAL", std::string(body), "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  SetArgs(box.caller, std::move(argv));
  box.caller->resp = resp;
  execEval(box.caller);
  SetArgs(box.caller, {});
}

// Nothing a run left outlives it: the data, the body cache, the database
// the caller selected.
inline void Reset(ScriptSandbox& box) {
  util::Error err;
  EmptyDb(*box.e, -1, false, nullptr, &err);
  box.e->script->lua_scripts.clear();
  box.caller->SelectDB(0);
}

}  // namespace velk::engine::fuzzing
