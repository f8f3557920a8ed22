#pragma once
// The reply gate: a reply leaves only once the append-only file holds the
// writes it answers as the fsync policy promises.
//
// Under any policy a client whose command put bytes in the append-only
// buffer is held from then on (its output up to where it stood may leave)
// until the whole buffer is in the file: the next pass's write, or, when
// that write is put off or fails (a full disk, a file-size limit, any
// error), the first write that gets it all there. While a change the
// buffer could not take for want of memory is missing from the file
// (AofState::ChangesMissing), the writers stay held until the rewrite
// that brings it in is installed. Other clients are not held.
//
// Under appendfsync always the gate is on: a reply may leave only once the
// file holds every write made before it on disk. Each client's output is
// sendable up to a mark (an absolute byte position of its output stream).
// A client given output joins the gathering group; once a pass has written
// the file the group closes with its members' marks and the file offset it
// waits for, and when the synced offset reaches that the group's output up
// to its marks goes out. The loop keeps serving while syncs run; later
// groups gather meanwhile.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <utility>
#include <vector>

#include "util/owner.h"
#include "util/spinlock.h"

namespace velk::engine {

struct Client;
struct Engine;
struct Server;

inline constexpr uint8_t GATE_NEXT = 1;      // in the group gathering now
inline constexpr uint8_t GATE_INFLIGHT = 2;  // in a closed group
inline constexpr uint8_t GATE_FED = 4;       // its writes are not all in the file yet

// A closed group: its members with their marks, and the file offset whose
// sync lets them out.
struct GateGroup {
  int64_t offset = 0;
  std::vector<std::pair<Client*, int64_t>> members;
};

// The gate's state; the functions below that touch its loop-only fields
// check at their door, in debug builds, that they run on the loop thread.
struct ReplyGate {
  VELK_LOOP_ONLY bool on = false;
  // The event-loop thread, and during a read pass the I/O workers and the
  // read-command workers, several at once, each noting output of its own
  // clients: touched only under `mu`.
  std::vector<Client*> next VELK_GUARDED_BY(mu);
  // By offset.
  VELK_LOOP_ONLY std::deque<GateGroup> closed;
  util::SpinLocker mu;
  // The clients held for bytes of the buffer not yet in the file
  // (GATE_FED), each through its own list node.
  VELK_LOOP_ONLY std::list<Client*> fed;
};

// Bytes of the client's output written so far but not yet sent.
int64_t PendingReplyBytes(const Client* c);

// Output given to a client while the gate is on: on the event-loop thread,
// or during a read pass on the worker that holds the client.
void ReplyGateNote(Client* c);
// The gate goes on: output not yet sent waits for the next sync.
void ReplyGateOn(Server& s);
// The gate goes off: every held reply may leave. No sync may be running.
void ReplyGateOff(Server& s);
// The file was written up to `offset`: the gathering group closes.
void ReplyGateClose(Server& s, int64_t offset);
// The file is synced up to `offset`: the groups waiting for it let out
// their output up to the marks.
void ReplyGateRelease(Server& s, int64_t offset);
// No sync is needed: the gathering group's output may leave as it stands.
void ReplyGateOpenNext(Server& s);
// A client being freed leaves the groups.
void ReplyGateForget(Server& s, Client* c);
// A command of `c` put bytes in the append-only buffer: its output from
// here on waits until the buffer is in the file. On the event-loop thread.
void ReplyGateFed(Client* c);
// The append-only buffer is all in the file: the clients held for it may
// send (under always, once their groups' syncs are done).
void ReplyGateFedWritten(Server& s);
// Before the replies of a pass go out: when the append-only buffer is all
// in the file, and no change is missing from it, the clients held for it
// may send.
void ReleaseWrittenReplies(Engine& e);
// How many clients the gathering group holds.
size_t ReplyGateGathering(Server& s);

}  // namespace velk::engine
