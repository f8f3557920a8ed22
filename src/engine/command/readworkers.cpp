#include "engine/command/readworkers.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "conf/conf.h"
#include "define/define.h"
#include "engine/command/commands.h"
#include "engine/net/client.h"
#include "engine/net/ioworkers.h"
#include "engine/core/engine.h"
#include "engine/net/networking.h"
#include "engine/net/prefetch.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::engine {

using define::C_ERR;

namespace {

int MAX_READ_GORUTINE_NUM = 1;
// Per worker: its clients, its start and done queues (capacity 0). Never
// released: the workers wait on them until the process ends. Room for the
// most workers is kept from the start, so the tables never move while
// workers hold their entries.
template <class T>
std::vector<T>& workerTable() {
  auto* v = new std::vector<T>;
  v->reserve(IO_THREADS_MAX_NUM);
  return *v;
}
std::vector<std::deque<Client*>>& rcs = workerTable<std::deque<Client*>>();
std::vector<std::unique_ptr<opChan>>& readCh = workerTable<std::unique_ptr<opChan>>();
std::vector<std::unique_ptr<opChan>>& doneCh = workerTable<std::unique_ptr<opChan>>();

constexpr std::string_view kWorkerCmdName = "XLRANGE";

// The name still resolves to the command the table files under it before
// any rename (its record keeps its own name), so no rename can send another
// command to the workers. The table is fixed once the server serves.
bool workerNameKeepsItsCommand() {
  static const bool same = [] {
    Command* original = nullptr;
    for (const auto& [filed, cmd] : CmdTable().Entries())
      if (cmd->name == kWorkerCmdName) original = cmd;
    return GetCmdByName(kWorkerCmdName) == original;
  }();
  return same;
}

bool isXlrange(const Client* c) {
  if (c->argc < 1 || c->HasFlags(CLIENT_MULTI | CLIENT_BLOCKED)) return false;
  std::string_view name = c->argv[0];
  if (!util::EqualFold(name, kWorkerCmdName)) return false;
  return workerNameKeepsItsCommand();
}

}  // namespace

void RemoveClientFromReadCmdLists(Client* c) {
  for (auto& list : rcs) std::erase(list, c);
}

int RunReadRequests(Engine& e) {
  int n = 0;
  // Each from the head: a command may free clients further on.
  auto drain = [&n](auto& list) {
    while (!list.empty()) {
      Client* c = list.front();
      list.pop_front();
      c->RemoveFlags(CLIENT_PENDING_READ);
      runPendingClient(c);
      n++;
    }
  };
  drain(e.clients_pending_read);
  for (auto& list : rcs) drain(list);
  return n;
}

void initCurrentReadonlyCmdPro(Engine& e) {
  auto c = CurrentConf();
  MAX_READ_GORUTINE_NUM = static_cast<int>(std::clamp<int64_t>(c->ReadonlyProGoNum, 1, IO_THREADS_MAX_NUM));
  log::Infof("ReadonlyProGoNum=%d", MAX_READ_GORUTINE_NUM);
  e.read_thread_active = MAX_READ_GORUTINE_NUM > 1;
  if (!e.read_thread_active) return;
  // The workers run until the process ends: a later engine keeps them, and
  // adds the ones it is configured with beyond them.
  for (size_t i = rcs.size(); i < static_cast<size_t>(MAX_READ_GORUTINE_NUM); i++) {
    rcs.emplace_back();
    readCh.push_back(std::make_unique<opChan>());
    doneCh.push_back(std::make_unique<opChan>());
    std::thread([i] { mainGorutineProcessReadCmd(i); }).detach();
  }
}

// A worker runs only the request handed to it; the rest of the client's
// buffer is left to the event-loop thread, so no other command runs in
// parallel with the keyspace.
void mainGorutineProcessReadCmd(size_t id) {
  MarkReadWorkerThread();
  opChan& start = *readCh[id];
  opChan& done = *doneCh[id];
  const std::deque<Client*>& list = rcs[id];
  for (;;) {
    start.Receive();
    // The loop thread waits meanwhile, so only this worker changes the list.
    for (size_t i = 0; i < list.size(); i++) {
      Client* c = list[i];
      if (c->HasFlags(CLIENT_BLOCKED) || !c->HasFlags(CLIENT_PENDING_COMMAND)) continue;
      c->RemoveFlags(CLIENT_PENDING_COMMAND);
      // Out of memory past the command's own door: the client is closed.
      try {
        processCommandAndResetClient(c);
      } catch (const std::bad_alloc&) {
        FreeClientAsync(c);
      }
    }
    done.Send(1);
  }
}

void processOtherCmd(Client* c) { runPendingClient(c); }

void ReadcmdscurrentThenWriteCmd1by1(int k) {
  if (k <= 0) return;
  for (int i = 0; i < k; i++) readCh[static_cast<size_t>(i)]->Send(1);
  for (int i = 0; i < k; i++) doneCh[static_cast<size_t>(i)]->Receive();
}

void otherOnebyoneAndLrangeCurrentDeal(Engine& e) {
  int c = 0;
  // Commands run one by one here; one may free clients further on the list,
  // which takes them off it, so take each from the head.
  while (!e.clients_pending_read.empty()) {
    Client* cl = e.clients_pending_read.front();
    e.clients_pending_read.pop_front();
    PrefetchPendingClients(e.clients_pending_read);
    if (!cl) {
      log::InterfaceConversion("nil", "Client");
      continue;
    }
    if (isXlrange(cl) && cl->HasFlags(CLIENT_PENDING_COMMAND)) {
      // It keeps CLIENT_PENDING_READ until the workers are done, so a
      // command run meanwhile that frees it takes it off the worker's list.
      rcs[static_cast<size_t>(c % MAX_READ_GORUTINE_NUM)].push_back(cl);
      c++;
    } else {
      cl->RemoveFlags(CLIENT_PENDING_READ);
      processOtherCmd(cl);
    }
  }
  int k = std::min(c, MAX_READ_GORUTINE_NUM);
  ReadcmdscurrentThenWriteCmd1by1(k);
  // Back on the event-loop thread: whatever followed the handed-over
  // request, and the write handlers. A command run here may free any client
  // of these lists, which takes it off them, so take each from the head.
  for (int i = 0; i < k; i++) {
    std::deque<Client*>& list = rcs[static_cast<size_t>(i)];
    while (!list.empty()) {
      Client* cl = list.front();
      list.pop_front();
      cl->RemoveFlags(CLIENT_PENDING_READ);
      if (cl->HasFlags(CLIENT_CLOSE_ASAP)) continue;
      runPendingClient(cl);
    }
  }
}

}  // namespace velk::engine
