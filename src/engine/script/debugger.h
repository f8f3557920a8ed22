#pragma once
// The script debugger: a session over the debugged client's connection,
// the line hook that stops the script, the command loop and value dumps.
// No command starts a session: a session is armed for one client's next
// EVAL only by code outside the server (tests). May call the interpreter,
// the client's connection and the log.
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

struct LdbState {
  Client* client = nullptr;      // the client whose EVAL is debugged
  bool active = false;           // a session is on
  bool forked = false;           // this process is the session's child
  std::vector<std::string> logs;  // lines waiting to be sent
  std::vector<pid_t> children;
  int childcount = 0;
  std::vector<int> bp;
  bool step = false;
  bool luabp = false;
  std::vector<std::string> src;  // the body by lines
  int currentline = -1;
  std::string cbuf;              // bytes read and not parsed yet
  int maxlen = kLdbMaxLen;
  bool maxlen_hint_sent = false;
  std::string debugFlag;         // "YES" forked, "NO" silent, else synchronous
  bool inRepl = false;           // the prompt runs code (eval, dudod): no stops

  // Arming: the client whose next EVAL runs as a session, in debugFlag mode.
  Client* armed = nullptr;

  // The session's byte channel to the client; set at session start from
  // the client's connection (tests may set them directly).
  std::function<ssize_t(char* buf, size_t n)> read;
  std::function<bool(std::string_view data)> write;
  // Called after each stop, so time at the prompt does not count.
  std::function<void()> resetTimeStart;
};

// Starts the session when `client` was armed: forks for "YES" (the parent
// gets true: it handed the EVAL over and must end it at once), else runs in
// this process. False without a session.
bool ldbStartSession(LdbState& ldb, Client* client, lua::LState* L, std::string_view body);
// Ends the session (not in a process that handed it over); a forked child
// exits here.
void ldbEndSession(LdbState& ldb, bool handedOver);
// Opens the debug library in L and resets the session fields.
void ldbEnable(LdbState& ldb, lua::LState* L);
// The line hook function for SetHook with mask "l".
lua::LFunction* ldbHookFunction(lua::LState* L, LdbState* ldb);
// The function behind dudod.debug: logs its arguments during a session.
lua::LFunction* ldbDebugFunction(lua::LState* L, LdbState* ldb);

// The command loop: 0 to resume the script, -1 when the client closed.
int ldbRepl(LdbState& ldb, lua::LState* L);

// ---- parts of the loop, for tests ----

enum class LdbParse { Complete, Incomplete, Malformed };
// Parses one command from ldb.cbuf: a RESP array of 1 to 1024 bulk strings
// of 1 to 1024 bytes each.
LdbParse ldbReplParseCommand(const std::string& buf, std::vector<std::string>* argv);
void ldbLog(LdbState& ldb, std::string line);
// Sends the waiting lines as one array of status lines; false when the
// write failed.
bool ldbSendLogs(LdbState& ldb);
void ldbLogSourceLine(LdbState& ldb, int line);
void ldbList(LdbState& ldb, int around, int context);
// The dump of a value (tables to depth 10).
std::string ldbCatStackValue(lua::LState* L, const lua::LValue& v);
// Logs prefix and the dump, cut at maxlen.
void ldbLogStackValue(LdbState& ldb, lua::LState* L, std::string_view prefix, const lua::LValue& v);

}  // namespace velk::engine
