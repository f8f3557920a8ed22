#include "engine/net/replygate.h"

#include <algorithm>

#include "engine/core/engine.h"
#include "engine/core/eventloop.h"
#include "engine/net/client.h"
#include "engine/net/networking.h"
#include "engine/net/server.h"

namespace velk::engine {

int64_t PendingReplyBytes(const Client* c) {
  int64_t n = 0;
  bool first = true;
  if (c->bufpos > 0) {
    n = c->bufpos - c->sentlen;
    first = false;
  }
  for (const clientReplyBlock& b : c->reply) {
    if (b.IsPlaceholder()) continue;
    n += first ? b.used - c->sentlen : b.used;
    first = false;
  }
  return n;
}

namespace {

int64_t endOfOutput(const Client* c) { return c->sent_total + PendingReplyBytes(c); }

// Output the client may send now goes through the pending-write list.
void letOut(Client* c) {
  if (ClientHasPendingReplies(c) && c->SendableBytes() > 0) clientInstallWriteHandler(c);
}

// A sync let the client's output out up to `mark`: a writer held for a
// change the file misses keeps it aside until the file has it.
void grant(Client* c, int64_t mark) {
  if ((c->gateFlags & GATE_FED) && c->engine->aof.ChangesMissing()) {
    c->gateFedMark = std::max(c->gateFedMark, mark);
    return;
  }
  c->out_gate = std::max(c->out_gate, mark);
  letOut(c);
}

}  // namespace

void ReplyGateNote(Client* c) {
  if (c->gateFlags & GATE_NEXT) return;
  ReplyGate& g = c->server->gate;
  // Held for the buffer alone: its release lets the output out.
  if (!g.on) return;
  c->gateFlags |= GATE_NEXT;
  util::SpinGuard lk(g.mu);
  g.next.push_back(c);
}

void ReplyGateOn(Server& s) {
  VELK_CHECK_LOOP_THREAD(s.el);
  if (s.gate.on) return;
  s.gate.on = true;
  // Output not yet sent may answer writes not yet synced: it waits too.
  for (auto& [id, c] : s.clients) {
    c->out_gate = c->sent_total;
    if (ClientHasPendingReplies(c)) ReplyGateNote(c);
  }
}

void ReplyGateOff(Server& s) {
  VELK_CHECK_LOOP_THREAD(s.el);
  ReplyGate& g = s.gate;
  if (!g.on) return;
  g.on = false;
  // A client whose writes are not all in the file stays held where it is.
  for (auto& [id, c] : s.clients) {
    if (!(c->gateFlags & GATE_FED)) c->out_gate = -1;
    c->gateFlags &= GATE_FED;
    c->gateClosed = 0;
  }
  std::vector<Client*> held;
  {
    util::SpinGuard lk(g.mu);
    held.swap(g.next);
  }
  for (GateGroup& grp : g.closed)
    for (auto& [c, mark] : grp.members) held.push_back(c);
  g.closed.clear();
  for (Client* c : held) letOut(c);
}

void ReplyGateClose(Server& s, int64_t offset) {
  VELK_CHECK_LOOP_THREAD(s.el);
  ReplyGate& g = s.gate;
  util::SpinGuard lk(g.mu);
  if (g.next.empty()) return;
  GateGroup& grp = g.closed.emplace_back();
  grp.offset = offset;
  grp.members.reserve(g.next.size());
  for (Client* c : g.next) {
    c->gateFlags = static_cast<uint8_t>((c->gateFlags & ~GATE_NEXT) | GATE_INFLIGHT);
    c->gateClosed++;
    grp.members.emplace_back(c, endOfOutput(c));
  }
  g.next.clear();
}

void ReplyGateRelease(Server& s, int64_t offset) {
  VELK_CHECK_LOOP_THREAD(s.el);
  ReplyGate& g = s.gate;
  while (!g.closed.empty() && g.closed.front().offset <= offset) {
    GateGroup grp = std::move(g.closed.front());
    g.closed.pop_front();
    for (auto& [c, mark] : grp.members) {
      if (--c->gateClosed == 0) c->gateFlags &= static_cast<uint8_t>(~GATE_INFLIGHT);
      grant(c, mark);
    }
  }
}

void ReplyGateOpenNext(Server& s) {
  VELK_CHECK_LOOP_THREAD(s.el);
  ReplyGate& g = s.gate;
  std::vector<Client*> open;
  {
    util::SpinGuard lk(g.mu);
    open.swap(g.next);
  }
  for (Client* c : open) {
    c->gateFlags &= static_cast<uint8_t>(~GATE_NEXT);
    grant(c, endOfOutput(c));
  }
  open.clear();
  util::SpinGuard lk(g.mu);
  if (g.next.empty()) g.next.swap(open);
}

void ReplyGateForget(Server& s, Client* c) {
  VELK_CHECK_LOOP_THREAD(s.el);
  if (!c->gateFlags) return;
  ReplyGate& g = s.gate;
  if (c->gateFlags & GATE_FED) c->gateFedNode.splice(c->gateFedNode.end(), g.fed, c->gateFedPos);
  c->gateFedMark = -1;
  if (c->gateFlags & GATE_NEXT) {
    util::SpinGuard lk(g.mu);
    std::erase(g.next, c);
  }
  if (c->gateFlags & GATE_INFLIGHT)
    for (GateGroup& grp : g.closed)
      std::erase_if(grp.members, [c](const std::pair<Client*, int64_t>& p) { return p.first == c; });
  c->gateFlags = 0;
  c->gateClosed = 0;
}

void ReplyGateFed(Client* c) {
  VELK_CHECK_LOOP_THREAD(c->server ? c->server->el : nullptr);
  if (c->gateFlags & GATE_FED) return;
  // The master's link takes no replies that acknowledge; a client without
  // a connection sends nothing.
  if (!c->conn || !c->server || c->HasFlags(CLIENT_MASTER) || c->gateFedNode.empty()) return;
  ReplyGate& g = c->server->gate;
  c->gateFlags |= GATE_FED;
  g.fed.splice(g.fed.end(), c->gateFedNode);
  c->gateFedPos = std::prev(g.fed.end());
  // Under always the gate holds it already, at or before this point.
  if (c->out_gate < 0) c->out_gate = c->sent_total;
}

void ReplyGateFedWritten(Server& s) {
  VELK_CHECK_LOOP_THREAD(s.el);
  ReplyGate& g = s.gate;
  while (!g.fed.empty()) {
    Client* c = g.fed.front();
    c->gateFedNode.splice(c->gateFedNode.end(), g.fed, g.fed.begin());
    c->gateFlags &= static_cast<uint8_t>(~GATE_FED);
    // Under always its output waits on for its groups' syncs (the gate
    // noted every byte of it), up to what they granted meanwhile.
    const int64_t granted = c->gateFedMark;
    c->gateFedMark = -1;
    if (g.on) {
      if (granted >= 0) grant(c, granted);
      continue;
    }
    c->out_gate = -1;
    letOut(c);
  }
}

void ReleaseWrittenReplies(Engine& e) {
  VELK_CHECK_LOOP_THREAD(e.el);
  if (e.server && e.aof.buf.empty() && !e.aof.ChangesMissing()) ReplyGateFedWritten(*e.server);
}

size_t ReplyGateGathering(Server& s) {
  util::SpinGuard lk(s.gate.mu);
  return s.gate.next.size();
}

}  // namespace velk::engine
