#pragma once
// Read-command workers: after a threaded read pass, clients whose request is
// named "XLRANGE" (outside MULTI) run that one request on these workers.
#include <cstddef>
#include <deque>

namespace velk::engine {

struct Engine;
struct Client;

void initCurrentReadonlyCmdPro(Engine& e);
// Worker `id`: runs the requests on its list each time it is started.
void mainGorutineProcessReadCmd(size_t id);
// The read pass step when the workers run (event-loop thread).
void otherOnebyoneAndLrangeCurrentDeal(Engine& e);
void processOtherCmd(Client* c);
// Starts workers 0 to k - 1 on their lists and waits for all of them.
void ReadcmdscurrentThenWriteCmd1by1(int k);

// Takes a client off the workers' lists (a client freed before they run).
void RemoveClientFromReadCmdLists(Client* c);

// Runs on this thread the clients a read pass read and has not run yet,
// those handed to the workers included (the pass was interrupted by a long
// script); the count run.
int RunReadRequests(Engine& e);

}  // namespace velk::engine
