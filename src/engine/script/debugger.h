#pragma once
// The script debugger: a session over the debugged client's connection,
// the line hook that stops the script, the command loop and value dumps.
// SCRIPT DEBUG SYNC arms a session for the client's next EVAL, which runs
// in this process on the event-loop thread. May call the interpreter, the
// client's connection and the log.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lua/state.h"

namespace velk::engine {

struct Client;

inline constexpr int kLdbMaxBreakpoints = 64;
inline constexpr int kLdbMaxLen = 256;
// A value dump with trimming off ("maxlen 0") is still cut here.
inline constexpr size_t kLdbMaxDump = size_t{1} << 20;
// Log bytes kept between two sends; lines past it are dropped, but for a
// stop's two lines and the end marker, which always go out.
inline constexpr size_t kLdbMaxPending = size_t{1} << 20;
// The prompt waits for its client in slices of this many milliseconds,
// checking the run's time limit between them.
inline constexpr int kLdbWaitSliceMs = 100;

struct LdbState {
  Client* client = nullptr;      // the client whose EVAL is debugged
  bool active = false;           // a session is on
  bool detached = false;         // its client closed: no more stops or logs
  std::vector<std::string> logs;  // lines waiting to be sent
  size_t logBytes = 0;           // their size
  bool logsDropped = false;      // lines were dropped since the last send
  std::vector<int> bp;
  bool step = false;
  bool luabp = false;
  std::vector<std::string> src;  // the body by lines
  int currentline = -1;
  std::string cbuf;              // bytes read and not parsed yet
  int maxlen = kLdbMaxLen;
  bool maxlen_hint_sent = false;
  bool inRepl = false;           // the prompt runs code (eval, dudod): no stops

  // The session's byte channel to the client; set at session start from
  // the client's connection (tests may set them directly).
  std::function<ssize_t(char* buf, size_t n)> read;
  std::function<bool(std::string_view data)> write;
  // Called after each stop, so time at the prompt does not count.
  std::function<void()> resetTimeStart;
  // The run's time-limit check, called while the script runs and while the
  // prompt waits: past the limit the server answers others busy and SCRIPT
  // KILL ends the run.
  std::function<void()> timeCheck;
};

// Whether a connection can carry a session (a plain socket: the prompt
// waits on it with poll).
bool ldbCanDebug(const Client* client);
// Starts a session when the client asked for one for this EVAL (SCRIPT
// DEBUG SYNC); the request is used up. Nothing happens otherwise.
void ldbStartSession(LdbState& ldb, Client* client, lua::LState* L, std::string_view body);
// Ends the session, if one is on.
void ldbEndSession(LdbState& ldb);
// Opens the debug library in L and resets the session fields.
void ldbEnable(LdbState& ldb, lua::LState* L);
// The hook function for SetHook with mask "l" and a count: stops before
// lines, checks the time limit on counts.
lua::LFunction* ldbHookFunction(lua::LState* L, LdbState* ldb);
// The function behind dudod.debug: logs its arguments during a session.
lua::LFunction* ldbDebugFunction(lua::LState* L, LdbState* ldb);

// The command loop: 0 to resume the script, -1 when the client closed
// (the session is then detached).
int ldbRepl(LdbState& ldb, lua::LState* L);

// ---- parts of the loop, for tests ----

enum class LdbParse { Complete, Incomplete, Malformed };
// Parses one command from ldb.cbuf: a RESP array of 1 to 1024 bulk strings
// of 1 to 1024 bytes each.
LdbParse ldbReplParseCommand(const std::string& buf, std::vector<std::string>* argv);
// A line to send: dropped once the kept lines reach kLdbMaxPending, with
// one hint saying so.
void ldbLog(LdbState& ldb, std::string line);
// A line the client's side of the protocol waits for (a stop, its source
// line, the end marker): kept whatever was logged before it.
void ldbLogAlways(LdbState& ldb, std::string line);
// Sends the waiting lines as one array of status lines; false when the
// write failed.
bool ldbSendLogs(LdbState& ldb);
void ldbLogSourceLine(LdbState& ldb, int line);
void ldbList(LdbState& ldb, int around, int context);
// The dump of a value (tables to depth 10), cut after `limit` bytes.
std::string ldbCatStackValue(lua::LState* L, const lua::LValue& v, size_t limit = kLdbMaxDump);
// Logs prefix and the dump, cut at maxlen.
void ldbLogStackValue(LdbState& ldb, lua::LState* L, std::string_view prefix, const lua::LValue& v);

// Commands the scripting table runs while a session is on (from the script
// or from the prompt) are logged with their replies, cut at maxlen.
bool ldbLogsCalls(const LdbState& ldb);
void ldbLogDudodCall(LdbState& ldb, const std::vector<std::string>& argv);
// `reply` is the command's reply as protocol bytes.
void ldbLogDudodReply(LdbState& ldb, std::string_view reply);

}  // namespace velk::engine
