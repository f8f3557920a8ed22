// The channel library: FIFO queues of values between states on different
// threads. A value crosses a channel as a copy made on the sending thread
// and rebuilt in the receiving state (each state has its own heap), so a
// table arrives as a new table with the same contents.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "lua/libs.h"
#include "lua/argapi.h"

namespace velk::lua {

struct ChanQueue;

// A value in transit: scalars, strings, channels and tables (by node).
struct ChanValue {
  LValueType type = LTNil;
  double n = 0;
  bool b = false;
  std::string s;
  std::shared_ptr<ChanQueue> ch;
  int table = -1;  // index into ChanMessage::tables
};

struct ChanMessage {
  ChanValue root;
  // One list of key and value pairs for each table. Values refer to tables by index, so shared
  // tables and cycles survive the crossing.
  std::vector<std::vector<std::pair<ChanValue, ChanValue>>> tables;
};

// A receiver parked on one or more queues. A sender hands it the value and
// claims it, so it takes exactly one case.
struct RecvWaiter {
  // Set under the lock by handOff. A receiver that wakes and finds it false has to look at its
  // queues again.
  bool done = false;
  int index = 0;  // the case that was handed the value
  ChanMessage msg;
};

struct ChanQueue {
  // Zero means unbuffered: a sender then waits until its message is taken.
  size_t cap = 0;
  bool closed = false;
  std::deque<std::pair<uint64_t, ChanMessage>> buf;
  uint64_t sent = 0;      // tickets handed to senders
  uint64_t received = 0;  // tickets taken by receivers
  // The pointers refer to waiters on the receivers' own stacks, so each receiver must unpark
  // itself under the lock before it returns.
  std::vector<std::pair<RecvWaiter*, int>> receivers;  // parked, with their case
  // The map does not own the objects; destroyChannel removes an entry when its wrapper is freed.
  std::map<const Global*, GCObject*> wrappers;  // one value per state group
};

struct LChannel : GCObject {
  std::shared_ptr<ChanQueue> q;
  const Global* owner = nullptr;
};

namespace {

// Every channel shares one lock and one condition, so that select can wait
// on several channels at once.
std::mutex& chanMu() {
  static std::mutex m;
  return m;
}
std::condition_variable& chanCv() {
  static std::condition_variable cv;
  return cv;
}

void destroyChannel(GCObject* o) {
  auto* c = static_cast<LChannel*>(o);
  {
    std::lock_guard<std::mutex> g(chanMu());
    auto it = c->q->wrappers.find(c->owner);
    // Without this, wrap could hand out a pointer to a deleted object. The comparison leaves an
    // entry alone that belongs to another wrapper.
    if (it != c->q->wrappers.end() && it->second == c) c->q->wrappers.erase(it);
  }
  delete c;
}

const GCOps kChannelOps = {nullptr, destroyChannel};

// Caller holds no lock.
LValue wrap(LState* L, const std::shared_ptr<ChanQueue>& q) {
  // The mutex is not recursive and is taken here. Reusing the wrapper found in the map makes the
  // same channel arrive as the same object in one state group.
  std::lock_guard<std::mutex> g(chanMu());
  auto it = q->wrappers.find(L->G);
  if (it != q->wrappers.end()) return LObject(LTChannel, it->second);
  auto* c = L->G->heap.make<LChannel>(&kChannelOps, LTChannel);
  c->q = q;
  c->owner = L->G;
  q->wrappers[L->G] = c;
  return LObject(LTChannel, c);
}

// The pointer is borrowed from the wrapper and is valid only while the wrapper lives.
ChanQueue* queueOf(const LValue& v) { return static_cast<LChannel*>(v.Obj())->q.get(); }

const char* kSendError = "can not send a function, userdata, thread or table that has a metatable";

// Looks at the value itself only; what a table contains is checked by Copier during the copy.
bool sendable(const LValue& v) {
  switch (v.type) {
    case LTFunction: case LTUserData: case LTThread: return false;
    case LTTable: return v.Table()->Metatable.IsNil();
    default: return true;
  }
}

// Flattens a value into a message, going depth first through tables. Each table gets an index on
// its first visit, and later visits reuse it.
struct Copier {
  ChanMessage& msg;
  std::map<const LTable*, int> seen;
  bool ok = true;

  ChanValue value(const LValue& v) {
    ChanValue c;
    c.type = v.type;
    switch (v.type) {
      case LTBool: c.b = v.Bool(); break;
      case LTNumber: c.n = v.Num(); break;
      case LTString: c.s = std::string(v.StrView()); break;
      case LTChannel: c.ch = static_cast<LChannel*>(v.Obj())->q; break;
      case LTTable: c.table = table(v.Table()); break;
      case LTNil: break;
      // The walk is not cut short: the failure is noted, nil takes the value's place, and
      // toMessage raises once the copy is done.
      default: ok = false; c.type = LTNil;
    }
    return c;
  }
  int table(const LTable* t) {
    if (!t->Metatable.IsNil()) ok = false;
    auto it = seen.find(t);
    if (it != seen.end()) return it->second;
    int id = static_cast<int>(msg.tables.size());
    // The index is recorded and its slot reserved before the entries are visited. A table with
    // t.self = t thus becomes table 0 with an entry that refers to table 0, instead of recursing
    // forever.
    seen[t] = id;
    msg.tables.emplace_back();
    // Collected in a local because nested tables append to msg.tables, which may move its storage.
    std::vector<std::pair<ChanValue, ChanValue>> entries;
    t->ForEach([&](const LValue& k, const LValue& v) { entries.emplace_back(value(k), value(v)); });
    msg.tables[static_cast<size_t>(id)] = std::move(entries);
    return id;
  }
};

// The message for v; raises the send error for values that cannot cross.
ChanMessage toMessage(LState* L, const LValue& v, int arg) {
  if (!sendable(v)) ArgError(L, arg, kSendError);
  ChanMessage m;
  Copier c{m, {}};
  m.root = c.value(v);
  if (!c.ok) ArgError(L, arg, kSendError);
  return m;
}

LValue fromValue(LState* L, const ChanValue& c, const std::vector<LTable*>& tables) {
  switch (c.type) {
    case LTBool: return LBool(c.b);
    case LTNumber: return LNumber(c.n);
    case LTString: return L->NewString(c.s);
    case LTChannel: return wrap(L, c.ch);
    case LTTable: return LObject(LTTable, tables[static_cast<size_t>(c.table)]);
    default: return LNil;
  }
}

LValue fromMessage(LState* L, const ChanMessage& m) {
  std::vector<LTable*> tables;
  tables.reserve(m.tables.size());
  // All tables are created empty first, so the second pass can resolve references in any order,
  // cycles included. The size hint stops at 64.
  for (const auto& e : m.tables) tables.push_back(L->CreateTable(0, static_cast<int>(std::min<size_t>(e.size(), 64))));
  for (size_t i = 0; i < m.tables.size(); i++)
    for (const auto& [k, v] : m.tables[i]) {
      LValue key = fromValue(L, k, tables);
      if (key.IsNil()) continue;
      tables[i]->RawSet(key, fromValue(L, v, tables));
    }
  return fromValue(L, m.root, tables);
}

LValue checkChannel(LState* L, int n) {
  LValue v = L->Get(n);
  if (v.type != LTChannel) TypeError(L, n, LTChannel);
  return v;
}

// ---- queue operations (lock held) ----

RecvWaiter* freeReceiver(const ChanQueue& q, int* index) {
  // Skips waiters that another sender has already claimed; they stay listed until their own thread
  // wakes and unparks.
  for (auto& [w, i] : q.receivers)
    if (!w->done) {
      *index = i;
      return w;
    }
  return nullptr;
}

bool canSend(const ChanQueue& q) {
  if (q.closed) return true;  // proceeds to its error
  if (q.cap > 0) return q.buf.size() < q.cap;
  int i;
  // An unbuffered send can proceed in select only when an unclaimed receiver is parked.
  return freeReceiver(q, &i) != nullptr;
}

// Gives m straight to a parked receiver (whose queue is then empty); false
// when none waits.
bool handOff(ChanQueue& q, ChanMessage& m) {
  int i;
  RecvWaiter* w = freeReceiver(q, &i);
  if (!w) return false;
  // Setting done claims the receiver for this message, so no second sender can pick it. All
  // threads share one condition, so everyone is woken and checks its own state.
  w->done = true;
  w->index = i;
  w->msg = std::move(m);
  chanCv().notify_all();
  return true;
}

void unpark(ChanQueue& q, const RecvWaiter* w) {
  // Removes every entry of w, since one select may name the same queue in several cases.
  std::erase_if(q.receivers, [w](const auto& r) { return r.first == w; });
}

bool canReceive(const ChanQueue& q) { return !q.buf.empty() || q.closed; }

// Queues m; for an unbuffered queue waits until a receiver took it. False
// when the queue is (or became) closed.
bool push(std::unique_lock<std::mutex>& lk, ChanQueue& q, ChanMessage m) {
  if (q.closed) return false;
  // Tickets rise by one per queue and buf keeps their order, so received >= ticket means that this
  // message has been taken.
  uint64_t ticket = ++q.sent;
  q.buf.emplace_back(ticket, std::move(m));
  chanCv().notify_all();
  // Capacity is not checked here: the caller must have made sure of room under the same lock.
  if (q.cap > 0) return true;
  chanCv().wait(lk, [&] { return q.received >= ticket || q.closed; });
  // A message taken before the close still counts as sent; one that chClose dropped gives false.
  return q.received >= ticket;
}

// Takes the next value; false for a closed, drained queue.
bool pop(ChanQueue& q, ChanMessage* out) {
  // Does not test closed, so values buffered before a close are still delivered.
  if (q.buf.empty()) return false;
  // Records the ticket, which lets the unbuffered sender waiting in push go on.
  q.received = q.buf.front().first;
  *out = std::move(q.buf.front().second);
  q.buf.pop_front();
  chanCv().notify_all();
  return true;
}

[[noreturn]] void sendClosed(LState* L) { L->raiseError(1, "cannot send to a closed channel"); }

// ---- library functions ----

int chMake(LState* L) {
  int64_t cap = OptInt(L, 1, 0);
  if (cap < 0) L->raiseError(1, "negative channel capacity");
  auto q = std::make_shared<ChanQueue>();
  q->cap = static_cast<size_t>(cap);
  L->Push(wrap(L, q));
  return 1;
}

int chSend(LState* L) {
  ChanQueue* q = queueOf(checkChannel(L, 1));
  // Copied before the lock is taken, so a large table does not hold up the other channels.
  ChanMessage m = toMessage(L, CheckAny(L, 2), 2);
  bool ok;
  {
    std::unique_lock<std::mutex> lk(chanMu());
    // Only a full buffered queue waits here; for an unbuffered one push does the waiting.
    chanCv().wait(lk, [&] { return q->closed || q->cap == 0 || q->buf.size() < q->cap; });
    // A parked receiver comes first. handOff moves m only when it succeeds, so push still gets it
    // whole otherwise.
    ok = (!q->closed && handOff(*q, m)) || push(lk, *q, std::move(m));
  }
  // Raised after the block has released the lock.
  if (!ok) sendClosed(L);
  return 0;
}

int chReceive(LState* L) {
  ChanQueue* q = queueOf(checkChannel(L, 1));
  ChanMessage m;
  bool got;
  {
    RecvWaiter w;
    std::unique_lock<std::mutex> lk(chanMu());
    while (!canReceive(*q)) {
      q->receivers.emplace_back(&w, 0);
      // Wakes a select whose send case becomes ready now that a receiver is parked.
      chanCv().notify_all();
      chanCv().wait(lk);
      // Done after every wakeup while the lock is held, so no queue keeps a pointer to w; the loop
      // parks it again if needed.
      unpark(*q, &w);
      if (w.done) break;
    }
    // A value handed over counts even if the channel was closed before this thread woke.
    if (w.done) m = std::move(w.msg);
    got = w.done || pop(*q, &m);
  }
  L->Push(LBool(got));
  // Rebuilt only after the lock is released, because wrap takes the same lock for a channel inside
  // the message.
  L->Push(got ? fromMessage(L, m) : LNil);
  return 2;
}

int chClose(LState* L) {
  ChanQueue* q = queueOf(checkChannel(L, 1));
  {
    std::lock_guard<std::mutex> g(chanMu());
    if (!q->closed) {
      q->closed = true;
      if (q->cap == 0) q->buf.clear();  // senders still waiting fail
      chanCv().notify_all();
      // Null tells the code after the block that this call did the closing; otherwise the error is
      // raised there, outside the lock.
      q = nullptr;
    }
  }
  if (q) L->raiseError(1, "channel is already closed");
  return 0;
}

struct SelectCase {
  enum { Send, Receive, Default } kind;
  ChanQueue* q = nullptr;
  LValue value;      // send: the value
  ChanMessage msg;   // send: its copy
  LValue handler;
};

std::mt19937_64& selectRng() {
  // One generator per thread, so drawing from it needs no lock of its own.
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

int chSelect(LState* L) {
  int n = L->GetTop();
  if (n == 0) CheckTable(L, 1);
  std::vector<SelectCase> cases(static_cast<size_t>(n));
  int defaults = 0;
  for (int i = 1; i <= n; i++) {
    LTable* t = CheckTable(L, i);
    LValue dir = t->RawGetInt(1);
    if (!dir.IsString()) ArgError(L, i, "invalid select case");
    SelectCase& c = cases[static_cast<size_t>(i - 1)];
    std::string_view d = dir.StrView();
    if (d == "<-|" || d == "|<-") {
      LValue ch = t->RawGetInt(2);
      if (ch.type != LTChannel) ArgError(L, i, "invalid select case");
      c.q = queueOf(ch);
      c.kind = d == "<-|" ? SelectCase::Send : SelectCase::Receive;
      if (c.kind == SelectCase::Send) {
        c.value = t->RawGetInt(3);
        c.msg = toMessage(L, c.value, i);
      }
    } else if (d == "default") {
      c.kind = SelectCase::Default;
      defaults++;
    } else {
      ArgError(L, i, "invalid channel direction:" + std::string(d));
    }
    // The handler is the last element when that is a function, as in {"|<-", ch, f}. A sent value
    // in last place cannot be mistaken for one, because toMessage has already refused functions.
    LValue h = t->RawGetInt(t->Len());
    if (h.type == LTFunction) c.handler = h;
  }
  if (defaults > 1) L->raiseError(1, "more than one default case");

  int chosen = -1;
  bool got = false, sendFailed = false;
  ChanMessage received;
  RecvWaiter w;
  {
    std::unique_lock<std::mutex> lk(chanMu());
    for (;;) {
      std::vector<int> ready;
      int def = -1;
      for (int i = 0; i < n; i++) {
        const SelectCase& c = cases[static_cast<size_t>(i)];
        if (c.kind == SelectCase::Default) def = i;
        else if (c.kind == SelectCase::Send ? canSend(*c.q) : canReceive(*c.q)) ready.push_back(i);
      }
      if (!ready.empty()) {
        // Picks at random among the ready cases, so an early case that is always ready does not
        // starve the rest.
        chosen = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(selectRng())];
        break;
      }
      // The default is taken only when no channel case is ready, and it keeps select from waiting.
      if (def >= 0) {
        chosen = def;
        break;
      }
      // Only receive cases park. A send case relies on being woken and tested again by canSend.
      for (int i = 0; i < n; i++)
        if (cases[static_cast<size_t>(i)].kind == SelectCase::Receive)
          cases[static_cast<size_t>(i)].q->receivers.emplace_back(&w, i);
      chanCv().notify_all();
      chanCv().wait(lk);
      // Leaves all queues before anything is decided, so after this no sender can hand w a value.
      for (auto& c : cases)
        if (c.kind == SelectCase::Receive) unpark(*c.q, &w);
      // Checked before another round, since a value already handed over would otherwise be lost.
      if (w.done) {
        chosen = w.index;
        break;
      }
    }
    SelectCase& c = cases[static_cast<size_t>(chosen)];
    if (w.done) {
      received = std::move(w.msg);
      got = true;
    } else if (c.kind == SelectCase::Send) {
      // canSend held under this same lock, so a parked receiver or free room is still there and
      // push does not wait; failure means the channel is closed.
      sendFailed = !(!c.q->closed && handOff(*c.q, c.msg)) &&
                   !push(lk, *c.q, std::move(c.msg));
    } else if (c.kind == SelectCase::Receive) {
      got = pop(*c.q, &received);
    }
  }
  if (sendFailed) sendClosed(L);
  SelectCase& c = cases[static_cast<size_t>(chosen)];
  // Outside the lock for the same reason as in chReceive.
  LValue value = got ? fromMessage(L, received) : LNil;
  if (!c.handler.IsNil()) {
    L->Push(c.handler);
    int nargs = 0;
    if (c.kind == SelectCase::Receive) {
      L->Push(LBool(got));
      L->Push(value);
      nargs = 2;
    } else if (c.kind == SelectCase::Send) {
      L->Push(c.value);
      nargs = 1;
    }
    L->Call(nargs, 0);
  }
  // Returns the case's position counted from 1, the value and whether one was received; sends, the
  // default and a closed, drained channel give nil and false.
  L->Push(LNumber(chosen + 1));
  L->Push(value);
  L->Push(LBool(got));
  return 3;
}

}  // namespace

// Gives the object that stands for the same queue in L's state group, or nil for a value that is
// no channel. It takes the lock through wrap, so the caller must not hold it.
LValue ShareChannel(LState* L, const LValue& ch) {
  if (ch.type != LTChannel) return LNil;
  return wrap(L, static_cast<LChannel*>(ch.Obj())->q);
}

int OpenChannel(LState* L) {
  static const LuaReg kFuncs[] = {{"make", chMake}, {"select", chSelect}};
  LTable* t = RegisterModule(L, "channel", kFuncs);
  LTable* mt = L->NewTable();
  mt->RawSetString("receive", LObject(LTFunction, L->NewFunction(chReceive)));
  mt->RawSetString("send", LObject(LTFunction, L->NewFunction(chSend)));
  mt->RawSetString("close", LObject(LTFunction, L->NewFunction(chClose)));
  // The metatable doubles as the method table, so ch:send(v) finds its function there.
  mt->RawSetString("__index", LObject(LTTable, mt));
  // Set once for the channel type in the state group, so wrap does not have to give each object a
  // metatable.
  L->G->builtinMts[LTChannel] = LObject(LTTable, mt);
  L->Push(LObject(LTTable, t));
  return 1;
}

}  // namespace velk::lua
