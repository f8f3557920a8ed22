#pragma once
// The reply gate: under appendfsync always, a reply may leave only once the
// file holds every write made before it on disk. While the gate is on each
// client's output is sendable up to a mark (an absolute byte position of its
// output stream). A client given output joins the next group; when a sync
// is handed out the group's marks are taken, and when that sync completes
// the group's output up to its marks goes out. The loop keeps serving while
// a sync runs; the next group gathers meanwhile.
#include <cstdint>
#include <utility>
#include <vector>

#include "util/spinlock.h"

namespace velk::engine {

struct Client;
struct Server;

inline constexpr uint8_t GATE_NEXT = 1;      // in the group gathering now
inline constexpr uint8_t GATE_INFLIGHT = 2;  // in the group whose sync runs

struct ReplyGate {
  bool on = false;
  std::vector<Client*> next;
  std::vector<std::pair<Client*, int64_t>> inflight;
  util::SpinLocker mu;  // command workers may give output
};

// Bytes of the client's output written so far but not yet sent.
int64_t PendingReplyBytes(const Client* c);

// Output given to a client while the gate is on; any thread.
void ReplyGateNote(Client* c);
// The gate goes on: output not yet sent waits for the next sync.
void ReplyGateOn(Server& s);
// The gate goes off: every held reply may leave. No sync may be running.
void ReplyGateOff(Server& s);
// A sync is handed out: the gathering group's marks are taken; true when
// the group had members.
bool ReplyGateHandOff(Server& s);
// The handed sync completed: its group's output up to the marks may leave.
void ReplyGateRelease(Server& s);
// No sync is needed: the gathering group's output may leave as it stands.
void ReplyGateOpenNext(Server& s);
// A client being freed leaves the groups.
void ReplyGateForget(Server& s, Client* c);

}  // namespace velk::engine
