#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "engine/acl/acl.h"
#include "engine/reqpath_fixture.h"
#include "engine/types/types_fixture.h"
#include "engine/net/pause.h"
#include "support/failed_alloc.h"
#include "util/batchio.h"
#include "util/shared.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine::testing {
namespace {

// The read handler reading and replying itself, as where the kernel offers
// no batched calls (with them, reads wait for the pass before sleep).
struct PlainReads {
  PlainReads() { util::SetBatchIOEnabled(false); }
  ~PlainReads() { util::SetBatchIOEnabled(true); }
};

struct RequestTest : ReqPathTest {
  std::vector<std::pair<Command*, CommandProc>> restore;

  void TearDown() override {
    for (auto& [cmd, proc] : restore) cmd->execFunc = proc;
    ReqPathTest::TearDown();
  }
  // Installs `proc` as the handler of `name` for this test.
  Command* Install(const char* name, CommandProc proc) {
    Command* cmd = GetCmdByName(name);
    EXPECT_NE(cmd, nullptr) << name;
    restore.emplace_back(cmd, cmd->execFunc);
    cmd->execFunc = proc;
    return cmd;
  }
};

// Records the argument vector of every run.
std::vector<std::vector<std::string>> gRuns;
void recordArgs(Client* c) {
  std::vector<std::string> a;
  for (std::string_view s : c->Args()) a.emplace_back(s);
  gRuns.push_back(a);
  AddReply(c, util::Shared.OK);
}

TEST_F(RequestTest, SplitInputGivesTheSameRequest) {
  Install("AUTH", recordArgs);
  const std::string inputs[] = {
      "*3\r\n$4\r\nauth\r\n$0\r\n\r\n$5\r\nab cd\r\n",
      "auth  ab\r\n",
      "auth  ab\n",
  };
  const std::vector<std::vector<std::string>> want = {{"auth", "", "ab cd"}, {"auth", "", "ab"}, {"auth", "", "ab"}};
  for (size_t i = 0; i < std::size(inputs); i++) {
    for (size_t step : {inputs[i].size(), size_t{1}, size_t{3}}) {
      Client* c = NewTestClient();
      gRuns.clear();
      for (size_t at = 0; at < inputs[i].size(); at += step)
        Feed(c, std::string_view(inputs[i]).substr(at, step));
      ASSERT_EQ(gRuns.size(), 1u) << i << " step " << step;
      EXPECT_EQ(gRuns[0], want[i]) << i << " step " << step;
      EXPECT_EQ(Output(c), "+OK\r\n");
      EXPECT_EQ(c->querybuf->len, 0u);
    }
  }
}

TEST_F(RequestTest, PipelinedRequestsRunInOrder) {
  Install("AUTH", recordArgs);
  Client* c = NewTestClient();
  gRuns.clear();
  Feed(c, "*2\r\n$4\r\nAUTH\r\n$1\r\na\r\nAUTH b\r\n*0\r\n*-1\r\n\r\n*+2\r\n$4\r\nAUTH\r\n$1\r\nc\r\n");
  const std::vector<std::vector<std::string>> want = {{"AUTH", "a"}, {"AUTH", "b"}, {"AUTH", "c"}};
  EXPECT_EQ(gRuns, want);
  EXPECT_EQ(Output(c), "+OK\r\n+OK\r\n+OK\r\n");
}

// Pipelined requests are taken whole from the scan; their arguments must
// survive the byte slab filling up mid-batch and requests longer than a big
// argument made only of shorter ones.
TEST_F(RequestTest, ScannedRequestsKeepTheirArguments) {
  Install("AUTH", recordArgs);
  Client* c = NewTestClient();
  gRuns.clear();
  std::vector<std::vector<std::string>> want;
  std::string input;
  const size_t sizes[][2] = {{1, 0}, {100, 7}, {3000, 2000}, {20000, 20000}, {5, 30000}, {0, 1}, {4000, 90}};
  char fill = 'a';
  for (int round = 0; round < 3; round++) {
    for (const auto& sz : sizes) {
      std::vector<std::string> req = {"AUTH", std::string(sz[0], fill++), std::string(sz[1], fill++)};
      input += "*3\r\n";
      for (const std::string& a : req) input += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
      want.push_back(std::move(req));
    }
  }
  Feed(c, input);
  ASSERT_EQ(gRuns.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(gRuns[i], want[i]) << i;
  EXPECT_EQ(c->querybuf->len, 0u);
}

// Requests the scan leaves to the full parse (many arguments, inline, cut
// across reads) store their arguments one by one; the byte and slot slabs
// fill up inside some of them and start over between others.
TEST_F(RequestTest, ParsedRequestsKeepTheirArgumentsAcrossSlabs) {
  Install("AUTH", recordArgs);
  struct Shape {
    size_t args, size;
    bool isInline;
  };
  const Shape shapes[] = {{80, 100, false}, {2, 3000, false}, {50, 150, true}, {3, 10, false}, {1500, 3, false}};
  for (size_t step : {size_t{0}, size_t{1000}}) {
    Client* c = NewTestClient();
    gRuns.clear();
    std::vector<std::vector<std::string>> want;
    std::string input;
    size_t fill = 0;
    for (int round = 0; round < 4; round++) {
      for (const Shape& sh : shapes) {
        std::vector<std::string> req = {"AUTH"};
        for (size_t i = 0; i < sh.args; i++) req.push_back(std::string(sh.size, char('a' + fill++ % 26)));
        if (sh.isInline) {
          for (size_t i = 0; i < req.size(); i++) input += (i ? " " : "") + req[i];
          input += "\r\n";
        } else {
          input += "*" + std::to_string(req.size()) + "\r\n";
          for (const std::string& a : req) input += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        }
        want.push_back(std::move(req));
      }
    }
    const size_t cut = step ? step : input.size();
    for (size_t at = 0; at < input.size(); at += cut) Feed(c, std::string_view(input).substr(at, cut));
    ASSERT_EQ(gRuns.size(), want.size()) << step;
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(gRuns[i], want[i]) << i << " step " << step;
    EXPECT_EQ(c->querybuf->len, 0u);
  }
}

// Requests that fit the byte slab all use the same one, however many run:
// a steady stream of them allocates nothing for its arguments.
TEST_F(RequestTest, SmallRequestsReuseOneArgumentSlab) {
  Install("AUTH", recordArgs);
  Client* c = NewTestClient();
  gRuns.clear();
  Feed(c, "AUTH first request\r\n");
  const char* slab = c->argSlab.get();
  ASSERT_NE(slab, nullptr);
  std::string input;
  for (int i = 0; i < 500; i++) input += "AUTH key:" + std::to_string(i) + " " + std::string(40, 'v') + "\r\n";
  Feed(c, input);
  ASSERT_EQ(gRuns.size(), 501u);
  EXPECT_EQ(gRuns.back(), (std::vector<std::string>{"AUTH", "key:499", std::string(40, 'v')}));
  EXPECT_EQ(c->argSlab.get(), slab);
  EXPECT_TRUE(c->argSlabsHeld.empty());
}

TEST_F(RequestTest, BigBulkArrivesWhole) {
  Install("AUTH", recordArgs);
  Client* c = NewTestClient();
  gRuns.clear();
  std::string big(100000, 'q');
  std::string req = "*2\r\n$4\r\nAUTH\r\n$100000\r\n" + big + "\r\n";
  for (size_t at = 0; at < req.size(); at += 7000) Feed(c, std::string_view(req).substr(at, 7000));
  ASSERT_EQ(gRuns.size(), 1u);
  EXPECT_EQ(gRuns[0][1], big);
}

struct ProtoErrCase {
  std::string input;
  std::string reply;
};

TEST_F(RequestTest, ProtocolErrorsReplyAndClose) {
  const std::vector<ProtoErrCase> cases = {
      {"*x\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
      {"*1048577\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
      {"*1\r\n$-1\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
      {"*1\r\n$abc\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
      {"*1\r\n$536870913\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
      {"*1\r\n:1\r\n", "-ERR Protocol error: expected '$', got ':'\r\n"},
      {"*1\r\n\xe9x\r\n", "-ERR Protocol error: expected '$', got '\xc3\xa9'\r\n"},
      {"*1\r\n\r\n", "-ERR Protocol error: expected '$', got ' '\r\n"},
      {std::string(65537, 'a'), "-ERR Protocol error: too big inline request\r\n"},
      {"*" + std::string(65537, '1'), "-ERR Protocol error: too big mbulk count string\r\n"},
      {"*1\r\n$" + std::string(65537, '1'), "-ERR Protocol error: too big bulk count string\r\n"},
      // Whole requests, which the scan ahead of the parse lays out.
      {"*1\r\n$4\r\nPINGxx\r\n", "-ERR Protocol error: expected '\\r\\n' after bulk data\r\n"},
      {"*1\r\n$4\r\nPING\r\n*1\r\n$4\r\nPING\n\n",
       "+PONG\r\n-ERR Protocol error: expected '\\r\\n' after bulk data\r\n"},
  };
  for (const auto& k : cases) {
    Client* c = NewTestClient();
    Feed(c, k.input);
    EXPECT_EQ(Output(c), k.reply) << k.input.substr(0, 20);
    EXPECT_TRUE(c->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) << k.input.substr(0, 20);
  }
  // 65536 bytes without a line end are still waited on.
  Client* c = NewTestClient();
  Feed(c, std::string(65536, 'a'));
  EXPECT_EQ(Output(c), "");
  EXPECT_FALSE(c->HasFlags(CLIENT_CLOSE_AFTER_REPLY));
}

TEST_F(RequestTest, UnauthenticatedLimits) {
  Install("AUTH", recordArgs);
  cf->RequirePass = "secret";
  // As CONFIG SET requirepass does: the default user takes the password.
  ACLUpdateDefaultUserPassword(cf->RequirePass);
  struct Case {
    std::string input;
    std::string reply;
  };
  std::string ten = "*10\r\n";
  for (int i = 0; i < 10; i++) ten += "$1\r\nx\r\n";
  const std::vector<Case> cases = {
      {ten, "-ERR unknown command `x`, with args beginning with: `x`, `x`, `x`, `x`, `x`, `x`, `x`, `x`, `x`, \r\n"},
      {"*11\r\n", "-ERR Protocol error: unauthenticated multibulk length\r\n"},
      {"*2\r\n$4\r\nAUTH\r\n$16384\r\n" + std::string(16384, 'p') + "\r\n", "+OK\r\n"},
      {"*2\r\n$4\r\nAUTH\r\n$16385\r\n", "-ERR Protocol error: unauthenticated bulk length\r\n"},
      // The same limits on requests that arrived whole.
      {std::string(ten).replace(1, 2, "11") + "$1\r\nx\r\n", "-ERR Protocol error: unauthenticated multibulk length\r\n"},
      {"*2\r\n$4\r\nAUTH\r\n$16385\r\n" + std::string(16385, 'p') + "\r\n",
       "-ERR Protocol error: unauthenticated bulk length\r\n"},
      {"ECHO hi\r\n", "-NOAUTH Authentication required.\r\n"},
  };
  for (const auto& k : cases) {
    Client* c = NewTestClient();
    Feed(c, k.input);
    EXPECT_EQ(Output(c), k.reply) << k.input.substr(0, 12);
  }
  // Authenticated clients are not limited.
  Client* c = NewTestClient();
  c->authenticated = true;
  Feed(c, "*11\r\n");
  EXPECT_FALSE(c->HasFlags(CLIENT_CLOSE_AFTER_REPLY));
  cf->RequirePass.clear();
  ACLUpdateDefaultUserPassword("");
}

TEST_F(RequestTest, BulkLimitHoldsForWholeRequests) {
  cf->ProtoMaxBulkLen = 3;
  Client* c = NewTestClient();
  Feed(c, "*1\r\n$4\r\nPING\r\n*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(Output(c), "-ERR Protocol error: invalid bulk length\r\n");
  cf->ProtoMaxBulkLen = 512ULL << 20;
}

TEST_F(RequestTest, UnknownCommandPreview) {
  Client* c = NewTestClient();
  std::string req = "NoSuch";
  for (int i = 0; i < 200; i++) req += " a";
  Feed(c, req + "\r\n");
  std::string want = "-ERR unknown command `NoSuch`, with args beginning with: ";
  for (int i = 0; i < 26; i++) want += "`a`, ";
  EXPECT_EQ(Output(c), want + "\r\n");
  // A long argument is cut to what is left of the 128 characters.
  ClearOutput(c);
  Feed(c, "*3\r\n$1\r\nz\r\n$3\r\nabc\r\n$200\r\n" + std::string(200, 'b') + "\r\n");
  EXPECT_EQ(Output(c), "-ERR unknown command `z`, with args beginning with: `abc`, `" + std::string(121, 'b') +
                           "`, \r\n");
  // Characters, not bytes, are counted; a byte that starts no valid
  // character counts as one.
  struct Cut {
    std::string arg;
    size_t keep;  // bytes of the argument kept in the list
  };
  for (const Cut& k : std::vector<Cut>{{std::string(200, '\x80'), 128},
                                       {std::string(200, '\xff'), 128},
                                       {"\xc3\xa9" + std::string(199, 'e'), 129},
                                       {"\xed\xa0\x80" + std::string(199, 'e'), 128},
                                       {"\xf0\x9f\x98\x80" + std::string(199, 'e'), 131}}) {
    ClearOutput(c);
    std::string arg = k.arg;
    Feed(c, "*4\r\n$1\r\nz\r\n$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n$1\r\nq\r\n$1\r\nr\r\n");
    EXPECT_EQ(Output(c), "-ERR unknown command `z`, with args beginning with: `" + arg.substr(0, k.keep) +
                             "`, \r\n")
        << k.keep;
  }
  // Client bytes cannot split the reply line.
  ClearOutput(c);
  Feed(c, "*2\r\n$4\r\nx\r\ny\r\n$3\r\n\r\n+\r\n");
  EXPECT_EQ(Output(c), "-ERR unknown command `x  y`, with args beginning with: `  +`, \r\n");
}

struct CheckCase {
  std::string input;
  std::string reply;
  bool closes;
};

TEST_F(RequestTest, ChecksInOrder) {
  const std::vector<CheckCase> cases = {
      {"quit\r\n", "+OK\r\n", true},
      {"QuIt extra args\r\n", "+OK\r\n", true},
      {"ECHO\r\n", "-ERR wrong number of arguments for 'echo' command\r\n", false},
      {"bgrewriteaof k\r\n", "-ERR wrong number of arguments for 'bgrewriteaof' command\r\n", false},
      {"nosuch k\r\n", "-ERR unknown command `nosuch`, with args beginning with: `k`, \r\n", false},
      {"ping a b\r\n", "-ERR wrong number of arguments for 'ping' command\r\n", false},
      {"echo hello\r\n", "$5\r\nhello\r\n", false},
  };
  for (const auto& k : cases) {
    Client* c = NewTestClient();
    Feed(c, k.input);
    EXPECT_EQ(Output(c), k.reply) << k.input;
    EXPECT_EQ(c->HasFlags(CLIENT_CLOSE_AFTER_REPLY), k.closes) << k.input;
  }
}

// A renamed command keeps what its row says in the request path: each of
// these was decided by the name once, and a renamed DISCARD was queued.
TEST_F(RequestTest, RenamedCommandsKeepTheirRows) {
  struct Case {
    const char* from;
    const char* to;
    CLIENT_FLAG flags;
    bool diskError;
    std::string input;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"DISCARD", "XDISCARD", CLIENT_MULTI, false, "xdiscard\r\n", "+OK\r\n"},
      {"WATCH", "XWATCH", CLIENT_MULTI, false, "xwatch k\r\n", "+OK\r\n"},
      {"SUBSCRIBE", "XSUB", CLIENT_PUBSUB, false, "xsub ch\r\n", "+OK\r\n"},
      {"PING", "XPING", 0, true, "xping\r\n", std::string(util::Shared.BgsaveErr)},
  };
  for (const auto& k : cases) {
    Install(k.from, recordArgs);
    ASSERT_TRUE(CmdTable().Move(k.from, k.to));
    cf->StopWritesOnBgsaveError = k.diskError;
    cf->Save = {conf::Saveparam{60, 1}};
    e->lastBgSaveStatus = k.diskError ? define::C_ERR : define::C_OK;
    Client* c = NewTestClient();
    c->authenticated = true;
    c->AddFlags(k.flags);
    Feed(c, k.input);
    EXPECT_EQ(Output(c), k.reply) << k.input;
    c->RemoveFlags(k.flags);
    ASSERT_TRUE(CmdTable().Move(k.to, k.from));
  }
  e->lastBgSaveStatus = define::C_OK;
}

// When a request fails several checks, the earlier check answers.
TEST_F(RequestTest, RefusalsComeInCheckOrder) {
  EXPECT_EQ(std::vector<std::string_view>(RequestCheckNames().begin(), RequestCheckNames().end()),
            (std::vector<std::string_view>{"link rule", "quit", "lookup", "arity", "authentication", "acl",
                                           "cluster routing", "memory", "disk errors", "replica",
                                           "subscribed mode", "busy script", "pause", "queueing"}));
  enum Cond : unsigned { NoAuth = 1, AclDenied = 2, DiskError = 4, Subscribed = 8, Multi = 16 };
  struct Case {
    unsigned conds;
    std::string input;
    std::string reply;
  };
  const std::string noperm = "-NOPERM this user has no permissions to run the SET command or its subcommand\r\n";
  const std::string context = "-ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context\r\n";
  const std::vector<Case> cases = {
      {NoAuth | AclDenied | DiskError | Subscribed | Multi, "set k\r\n",
       "-ERR wrong number of arguments for 'set' command\r\n"},
      {NoAuth | AclDenied | DiskError | Subscribed | Multi, "set k v\r\n", std::string(util::Shared.NoAuthErr)},
      {AclDenied | DiskError | Subscribed | Multi, "set k v\r\n", noperm},
      {DiskError | Subscribed | Multi, "set k v\r\n", std::string(util::Shared.BgsaveErr)},
      {DiskError | Subscribed | Multi, "echo v\r\n", context},
      {Subscribed | Multi, "set k v\r\n", context},
      {Multi, "set k v\r\n", "+QUEUED\r\n"},
  };
  static bool denied;
  upcalls_detail::table.ACLCheckAllPerm = [](Client*, Command*, Argv, std::string*) {
    return denied ? int{define::ACL_DENIED_CMD} : int{define::ACL_OK};
  };
  upcalls_detail::table.DefaultUserNeedsAuth = [] { return true; };
  cf->StopWritesOnBgsaveError = true;
  cf->Save = {conf::Saveparam{60, 1}};
  for (const auto& k : cases) {
    denied = k.conds & AclDenied;
    e->lastBgSaveStatus = (k.conds & DiskError) ? define::C_ERR : define::C_OK;
    Client* c = NewTestClient();
    c->authenticated = !(k.conds & NoAuth);
    const CLIENT_FLAG flags = ((k.conds & Subscribed) ? CLIENT_PUBSUB : 0) | ((k.conds & Multi) ? CLIENT_MULTI : 0);
    c->AddFlags(flags);
    Feed(c, k.input);
    EXPECT_EQ(Output(c), k.reply) << k.input << " " << k.conds;
    c->RemoveFlags(flags);
  }
  e->lastBgSaveStatus = define::C_OK;
}

TEST_F(RequestTest, RenamedCommandsAreFoundByTheirNewNames) {
  // The entries of ECHO and PING change places; each keeps its own name.
  ASSERT_TRUE(CmdTable().Swap("ECHO", "PING"));
  Client* c = NewTestClient();
  Feed(c, "ECHO hi\r\nPING\r\nPING x\r\necho\r\n");
  // Error texts name the command as the request did.
  EXPECT_EQ(Output(c),
            "$2\r\nhi\r\n-ERR wrong number of arguments for 'ping' command\r\n$1\r\nx\r\n+PONG\r\n");
  ClearOutput(c);
  upcalls_detail::table.ACLCheckAllPerm = [](Client*, Command*, Argv, std::string*) { return int{define::ACL_DENIED_CMD}; };
  Feed(c, "ping x\r\n");
  EXPECT_EQ(Output(c), "-NOPERM this user has no permissions to run the PING command or its subcommand\r\n");
  ASSERT_TRUE(CmdTable().Swap("ECHO", "PING"));
}

// The names the server writes itself are for its links alone: a client,
// a monitor too (it shares the replica flag), calls by the names the rename
// rules give.
TEST_F(RequestTest, ClientsAndMonitorsCallOnlyByTheRenamedName) {
  Install("FLUSHALL", recordArgs);
  ASSERT_TRUE(CmdTable().Move("FLUSHALL", "WIPE"));
  const struct {
    const char* who;
    const char* first;
  } callers[] = {{"a client", ""}, {"a monitor", "MONITOR\r\n"}};
  for (const auto& k : callers) {
    SCOPED_TRACE(k.who);
    Client* c = NewTestClient();
    c->authenticated = true;
    if (*k.first) Feed(c, k.first);
    ClearOutput(c);
    gRuns.clear();
    Feed(c, "flushall\r\n");
    EXPECT_EQ(Output(c).rfind("-ERR unknown command `flushall`", 0), 0u) << Output(c);
    EXPECT_TRUE(gRuns.empty()) << "ran under the name the rules took away";
    Feed(c, "wipe\r\n");
    EXPECT_EQ(gRuns.size(), 1u);
    e->monitor->monitors.remove(c);
    c->RemoveFlags(CLIENT_SLAVE | CLIENT_MONITOR);
  }
  ASSERT_TRUE(CmdTable().Move("WIPE", "FLUSHALL"));
}

TEST_F(RequestTest, RefusalsInsideMulti) {
  Client* c = NewTestClient();
  c->AddFlags(CLIENT_MULTI);
  Feed(c, "nosuch\r\n");
  EXPECT_TRUE(c->HasFlags(CLIENT_DIRTY_EXEC));
  c->RemoveFlags(CLIENT_DIRTY_EXEC);
  Feed(c, "echo\r\n");
  EXPECT_TRUE(c->HasFlags(CLIENT_DIRTY_EXEC));
  c->RemoveFlags(CLIENT_DIRTY_EXEC);
  ClearOutput(c);
  Feed(c, "echo x\r\n");
  EXPECT_EQ(Output(c), "+QUEUED\r\n");
  ASSERT_EQ(c->multiState.Commands.size(), 1u);
  EXPECT_EQ(c->multiState.Commands[0].argv, (std::vector<std::string>{"echo", "x"}));
  EXPECT_FALSE(c->HasFlags(CLIENT_DIRTY_EXEC));
}

TEST_F(RequestTest, AccessRefusals) {
  upcalls_detail::table.ACLCheckAllPerm = [](Client*, Command*, Argv argv, std::string* denied) {
    *denied = std::string(argv[1]);
    return argv[1] == "cmd" ? define::ACL_DENIED_CMD : argv[1] == "key" ? define::ACL_DENIED_KEY
                           : argv[1] == "chan"                         ? define::ACL_DENIED_CHANNEL
                                                                       : define::ACL_DENIED_AUTH;
  };
  static std::vector<std::string> logged;
  logged.clear();
  upcalls_detail::table.AddACLLogEntry = [](Client*, std::string_view obj, int reason, std::string_view user) {
    logged.push_back(std::string(obj) + "/" + std::to_string(reason) + "/" + std::string(user));
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo cmd\r\n", "-NOPERM this user has no permissions to run the ECHO command or its subcommand\r\n"},
      {"echo key\r\n", "-NOPERM this user has no permissions to access one of the keys used as arguments\r\n"},
      {"echo chan\r\n", "-NOPERM this user has no permissions to access one of the channels used as arguments\r\n"},
      {"echo other\r\n", "-ERR no permission\r\n"},
  };
  for (const auto& [input, reply] : cases) {
    Client* c = NewTestClient();
    Feed(c, input);
    EXPECT_EQ(Output(c), reply) << input;
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"cmd/1/", "key/2/", "chan/4/", "other/3/"}));
}

TEST_F(RequestTest, MemoryAndDiskRefusals) {
  Client* c = NewTestClient();
  cf->MaxMemory = 1;
  out_of_memory = true;
  Command* echo = GetCmdByName("ECHO");
  auto flags = echo->commandFlags;
  echo->commandFlags |= define::CMD_DENYOOM;
  Feed(c, "echo a\r\n");
  EXPECT_EQ(Output(c), "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
  ClearOutput(c);
  Feed(c, "ping\r\n");
  EXPECT_EQ(Output(c), "+PONG\r\n");
  echo->commandFlags = flags;
  out_of_memory = false;
  cf->MaxMemory = 0;

  ClearOutput(c);
  cf->StopWritesOnBgsaveError = true;
  cf->Save = {{60, 1}};
  e->lastBgSaveStatus = define::C_ERR;
  Feed(c, "ping\r\n");
  EXPECT_EQ(Output(c).substr(0, 8), "-MISCONF");
  ClearOutput(c);
  Feed(c, "echo a\r\n");
  EXPECT_EQ(Output(c), "$1\r\na\r\n");
  // A replica never refuses with MISCONF.
  ClearOutput(c);
  e->master_host = "10.0.0.1";
  Feed(c, "ping\r\n");
  EXPECT_EQ(Output(c), "+PONG\r\n");
  e->master_host.clear();
  e->lastBgSaveStatus = define::C_OK;
  cf->Save.clear();
}

TEST_F(RequestTest, SubscribeContext) {
  Client* c = NewTestClient();
  c->AddFlags(CLIENT_PUBSUB);
  for (int resp : {2, 3}) {
    c->resp = resp;
    ClearOutput(c);
    Feed(c, "echo a\r\n");
    EXPECT_EQ(Output(c), "-ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT allowed in this context\r\n");
    ClearOutput(c);
    Feed(c, "ping\r\n");
    EXPECT_EQ(Output(c), resp == 2 ? "*2\r\n$4\r\npong\r\n$0\r\n\r\n" : "+PONG\r\n");
  }
  c->RemoveFlags(CLIENT_PUBSUB);
}

TEST_F(RequestTest, PauseHoldsWritesUntilUnpause) {
  static int runs;
  runs = 0;
  Install("SET", [](Client* c) {
    runs++;
    AddReply(c, util::Shared.OK);
  });
  Client* c = NewTestClient();
  e->client_pause_type = CLIENT_PAUSE_WRITE;
  e->client_pause_end_time = util::MsTime() + 100000;
  Feed(c, "set k v\r\necho after\r\n");
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(c->HasFlags(CLIENT_BLOCKED));
  EXPECT_EQ(Output(c), "");
  unpauseClients(*e);
  ProcessUnblockedClients(*e);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Output(c), "+OK\r\n$5\r\nafter\r\n");
  EXPECT_TRUE(e->paused_clients.empty());
}

// Busy for a little over 2 ms.
void slowHandler(Client* c) {
  int64_t until = util::UsTime() + 2100;
  while (util::UsTime() < until) {
  }
  AddReply(c, util::Shared.OK);
}

TEST_F(RequestTest, SlowLogThresholdAndRedaction) {
  Client* c = NewTestClient();
  c->name = "me";
  // The threshold rule on its own.
  c->cmd = GetCmdByName("ECHO");
  struct Case {
    int64_t threshold;
    int64_t duration;
    bool logged;
  };
  for (const Case& k : std::vector<Case>{{0, 50000, false}, {10000, 10000, false}, {10000, 10001, true}}) {
    SlowLogReset(*e);
    cf->SlowLogSlowerThan = k.threshold;
    static std::string_view args[] = {"ECHO", "x"};
    c->argv = args;
    c->argc = 2;
    slowlogPushEntryIfNeeded(*e, c, k.duration);
    EXPECT_EQ(e->slowLog.size(), k.logged ? 1u : 0u) << k.threshold << "/" << k.duration;
  }
  resetClient(c);
  SlowLogReset(*e);

  // Through the call path, with the password hidden.
  Command* auth = Install("AUTH", slowHandler);
  int64_t calls = auth->calls;
  int64_t firstId = e->sleId;
  cf->SlowLogSlowerThan = 1000;
  Feed(c, "AUTH user hunter2\r\n");
  ASSERT_EQ(e->slowLog.size(), 1u);
  SlowLogEntry* s = e->slowLog.front();
  EXPECT_EQ(s->argv, (std::vector<std::string>{"AUTH", "(redacted)", "(redacted)"}));
  EXPECT_GT(s->duration, 1000);
  EXPECT_EQ(s->name, "me");
  EXPECT_EQ(s->id, firstId);
  // The log keeps at most SlowLogMaxLen entries, newest first.
  cf->SlowLogMaxLen = 2;
  Feed(c, "AUTH a\r\nAUTH b\r\n");
  ASSERT_EQ(e->slowLog.size(), 2u);
  EXPECT_EQ(e->slowLog.front()->id, firstId + 2);
  EXPECT_EQ(e->slowLog.back()->id, firstId + 1);
  EXPECT_EQ(auth->calls - calls, 3);
}

TEST_F(RequestTest, RedactedArguments) {
  struct Case {
    std::vector<std::string_view> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"auth", "pw"}, {"auth", "(redacted)"}},
      {{"HELLO", "3", "AUTH", "u", "pw", "SETNAME", "n"}, {"HELLO", "3", "AUTH", "u", "(redacted)", "SETNAME", "n"}},
      {{"MIGRATE", "h", "1", "", "0", "5", "AUTH", "pw", "AUTH2", "u", "pw2", "KEYS", "auth", "k"},
       {"MIGRATE", "h", "1", "", "0", "5", "AUTH", "(redacted)", "AUTH2", "u", "(redacted)", "KEYS", "auth", "k"}},
      {{"config", "set", "requirepass", "pw"}, {"config", "set", "requirepass", "(redacted)"}},
      {{"CONFIG", "SET", "MasterAuth", "pw"}, {"CONFIG", "SET", "MasterAuth", "(redacted)"}},
      {{"CONFIG", "SET", "maxmemory", "1"}, {"CONFIG", "SET", "maxmemory", "1"}},
      {{"ACL", "SETUSER", "bob", "on", ">pw", "<old", "#ab", "!cd", "~k*"},
       {"ACL", "SETUSER", "bob", "on", "(redacted)", "(redacted)", "(redacted)", "(redacted)", "~k*"}},
      {{"ECHO", "pw"}, {"ECHO", "pw"}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(RedactedArgv(GetCmdByName(util::ToUpper(k.in[0])), Argv(k.in)), k.out) << k.in[0];
}

// The row hides the secrets, whatever name the command goes by (a renamed
// CONFIG or AUTH showed its password when the name decided).
TEST_F(RequestTest, RedactionFollowsTheRowNotTheName) {
  const std::vector<std::string_view> config = {"xcfg", "set", "requirepass", "pw"};
  EXPECT_EQ(RedactedArgv(GetCmdByName("CONFIG"), Argv(config)),
            (std::vector<std::string>{"xcfg", "set", "requirepass", "(redacted)"}));
  const std::vector<std::string_view> auth = {"login", "pw"};
  EXPECT_EQ(SlowLogArgv(GetCmdByName("AUTH"), Argv(auth)), (std::vector<std::string>{"login", "(redacted)"}));
  // A command whose row has no redaction shows its arguments as sent.
  const std::vector<std::string_view> echo = {"AUTH", "pw"};
  EXPECT_EQ(RedactedArgv(GetCmdByName("ECHO"), Argv(echo)), (std::vector<std::string>{"AUTH", "pw"}));
}

TEST_F(RequestTest, MonitorFeedHidesPasswordsAndSkipsAdmin) {
  Install("AUTH", recordArgs);
  Client* mon = NewTestClient();
  Client* c = NewTestClient();
  e->monitor->monitors.push_back(mon);
  Feed(c, "*2\r\n$4\r\nAUTH\r\n$6\r\nse\r\nct\r\n");
  Feed(c, "echo \"x\"\r\n");
  Feed(c, "client id\r\n");  // an admin command is not shown
  std::string out = Output(mon);
  std::string addr = c->GetClientPeerId();
  std::string l1 = " [0 " + addr + "] \"AUTH\" \"(redacted)\"\r\n";
  std::string l2 = " [0 " + addr + "] \"echo\" \"\\\"x\\\"\"\r\n";
  EXPECT_NE(out.find(l1), std::string::npos) << out;
  EXPECT_NE(out.find(l2), std::string::npos) << out;
  EXPECT_EQ(out.find("client"), std::string::npos) << out;
  EXPECT_EQ(out[0], '+');
  e->monitor->monitors.clear();
}

// A renamed AUTH still hides its password from MONITOR (the name decided
// once, and the new name showed it).
TEST_F(RequestTest, MonitorFeedHidesPasswordsOfRenamedCommands) {
  Install("AUTH", recordArgs);
  ASSERT_TRUE(CmdTable().Move("AUTH", "LOGIN"));
  Client* mon = NewTestClient();
  Client* c = NewTestClient();
  e->monitor->monitors.push_back(mon);
  Feed(c, "login secret\r\n");
  std::string out = Output(mon);
  EXPECT_NE(out.find("\"login\" \"(redacted)\""), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  e->monitor->monitors.clear();
  ASSERT_TRUE(CmdTable().Move("LOGIN", "AUTH"));
}

// A renamed SET with a relative expiry goes out whole, with its value (the
// name decided the form once: the renamed one was rewritten as SETEX is,
// found no command and was not sent at all).
TEST_F(RequestTest, RenamedSetPropagatesItsValue) {
  static std::vector<std::vector<std::string>> fed;
  fed.clear();
  upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int, Argv argv) {
    fed.emplace_back(argv.begin(), argv.end());
  };
  ASSERT_TRUE(CmdTable().Move("SET", "PUT"));
  Client* c = NewTestClient();
  c->authenticated = true;
  Feed(c, "put k v EX 100\r\n");
  ASSERT_TRUE(CmdTable().Move("PUT", "SET"));
  EXPECT_EQ(Output(c), "+OK\r\n");
  ASSERT_EQ(fed.size(), 1u);
  ASSERT_EQ(fed[0].size(), 5u);
  EXPECT_EQ(fed[0][0], "SET");
  EXPECT_EQ(fed[0][2], "v");
  EXPECT_EQ(fed[0][3], "PXAT");
}

// A write goes out under its row's name whatever letter case it came in,
// at no cost of its own: as many allocations for a long request in lower
// case as in upper case.
TEST_F(RequestTest, AWriteInAnyLetterCaseGoesOutUnderItsNameAtTheSameCost) {
  static int named;
  named = 0;
  upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int, Argv argv) { named += argv[0] == "MSET"; };
  auto allocations = [&](const char* name) {
    std::vector<std::string> words{name};
    for (int i = 0; i < 50; i++) {
      words.push_back("k" + std::to_string(i));
      words.push_back("v");
    }
    const std::string request = Encode(words);
    Client* c = NewTestClient();
    c->authenticated = true;
    Feed(c, request);  // the client's buffers and caches, and the keys
    ClearOutput(c);
    constexpr int kRoom = 1 << 30;
    velk::testing::FailAllocationsAfter(kRoom);
    Feed(c, request);
    const int used = kRoom - velk::testing::AllocationsLeft();
    velk::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(Output(c), "+OK\r\n");
    return used;
  };
  const int upper = allocations("MSET");
  EXPECT_EQ(allocations("mset"), upper);
  EXPECT_EQ(allocations("mSeT"), upper);
  EXPECT_EQ(named, 6);
}

TEST_F(RequestTest, PropagationTargets) {
  static std::vector<std::string> fed;
  fed.clear();
  upcalls_detail::table.ReplicationFeedSlaves = [](Engine&, int dbid, Argv argv) {
    fed.push_back("repl " + std::to_string(dbid) + " " + std::string(argv[0]));
  };
  upcalls_detail::table.feedAppendOnlyFile = [](Engine&, int dbid, Argv argv, COMMAND_FLAG) {
    fed.push_back("aof " + std::to_string(dbid) + " " + std::string(argv[0]));
  };
  cf->AppendOnly.store(AOF_ON);
  Install("SET", [](Client* c) {
    c->engine->dirty++;
    AddReply(c, util::Shared.OK);
  });
  Client* c = NewTestClient();
  Feed(c, "echo x\r\n");
  EXPECT_TRUE(fed.empty()) << "a read changes nothing and is not propagated";
  // Written under the command's own name, whatever the client typed.
  Feed(c, "set k v\r\n");
  EXPECT_EQ(fed, (std::vector<std::string>{"aof 0 SET", "repl 0 SET"}));
  // Inside EXEC the writes are wrapped in MULTI.
  fed.clear();
  e->in_exec = true;
  Feed(c, "set k v\r\n");
  execCommandPropagateExec(*e, 0);
  e->in_exec = false;
  EXPECT_EQ(fed, (std::vector<std::string>{"aof 0 MULTI", "repl 0 MULTI", "aof 0 SET", "repl 0 SET", "aof 0 EXEC",
                                           "repl 0 EXEC"}));
  EXPECT_FALSE(e->propagate_in_transaction);
  cf->AppendOnly.store(AOF_OFF);
}

TEST_F(RequestTest, ClientFreedByItsOwnCommand) {
  Install("AUTH", [](Client* c) {
    AddReply(c, util::Shared.OK);
    FreeClient(c);
  });
  Client* c = NewTestClient();
  int64_t id = c->id;
  Feed(c, "AUTH x\r\nAUTH y\r\n");  // the second request is never run
  EXPECT_EQ(server->LookupClientByID(id), nullptr);
  EXPECT_EQ(e->current_client, nullptr);
}

// The read handler of plain sockets writes the replies at once, unless
// something must be written before replies leave or the client is special.
TEST_F(RequestTest, RepliesLeaveRightAfterTheReadUnlessHeld) {
  PlainReads plain;
  struct Case {
    const char* name;
    const char* request;
    void (*setup)(Engine&, conf::Conf&, Client*);
    bool written;
  };
  const Case cases[] = {
      {"plain client", "PING\r\nECHO hi\r\n", [](Engine&, conf::Conf&, Client*) {}, true},
      {"append-only file on, nothing to write", "PING\r\nECHO hi\r\n",
       [](Engine& en, conf::Conf& cf, Client*) {
         en.aof.state = AOF_ON;
         cf.AppendFSync = conf::AOF_FSYNC_EVERYSEC;
       },
       true},
      {"append-only buffer holding bytes", "PING\r\n",
       [](Engine& en, conf::Conf& cf, Client*) {
         en.aof.state = AOF_ON;
         en.aof.buf = "x";
         cf.AppendFSync = conf::AOF_FSYNC_EVERYSEC;
       },
       false},
      {"append-only file synced always", "PING\r\n",
       [](Engine& en, conf::Conf& cf, Client*) {
         en.aof.state = AOF_ON;
         cf.AppendFSync = conf::AOF_FSYNC_ALWAYS;
       },
       false},
      {"cluster mode", "PING\r\n", [](Engine&, conf::Conf& cf, Client*) { cf.ClusterEnabled = true; }, false},
      {"replica attached", "PING\r\n", [](Engine& en, conf::Conf&, Client* c) { en.slaves.push_back(c); }, false},
      {"closing after the reply", "QUIT\r\n", [](Engine&, conf::Conf&, Client*) {}, false},
  };
  for (const Case& k : cases) {
    int peer;
    Client* c = NewTestClient(&peer);
    k.setup(*e, *cf, c);
    ASSERT_EQ(::write(peer, k.request, std::strlen(k.request)), static_cast<ssize_t>(std::strlen(k.request)));
    ReadQueryAndReplyFromClient(c->conn);
    char got[64] = {};
    ssize_t n = ::recv(peer, got, sizeof got, MSG_DONTWAIT);
    const bool pending = std::find(e->clients_pending_write.begin(), e->clients_pending_write.end(), c) !=
                         e->clients_pending_write.end();
    if (k.written) {
      EXPECT_EQ(std::string(got, static_cast<size_t>(std::max<ssize_t>(n, 0))), "+PONG\r\n$2\r\nhi\r\n") << k.name;
      EXPECT_FALSE(pending) << k.name;
      EXPECT_FALSE(c->HasFlags(CLIENT_PENDING_WRITE)) << k.name;
    } else {
      EXPECT_EQ(n, -1) << k.name << ": nothing leaves before the pass";
      EXPECT_TRUE(pending) << k.name;
      EXPECT_NE(Output(c), "") << k.name;
    }
    e->slaves.clear();
    e->aof.state = AOF_OFF;
    e->aof.buf.clear();
    cf->AppendFSync = conf::AOF_FSYNC_NO;
    cf->ClusterEnabled = false;
    server->FreeAllClients();
  }
}

// Under everysec, a write's reply waits for the pass that writes the
// append-only buffer; a read's reply leaves at once while the buffer is
// empty, and waits behind another client's unwritten write.
TEST_F(RequestTest, RepliesWaitForUnwrittenAppendOnlyBytes) {
  PlainReads plain;
  Install("SET", [](Client* c) {
    c->engine->aof.buf += "*1\r\n$3\r\nSET\r\n";
    AddReply(c, util::Shared.OK);
  });
  e->aof.state = AOF_ON;
  cf->AppendFSync = conf::AOF_FSYNC_EVERYSEC;
  int pw, pr1, pr2;
  Client* reader = NewTestClient(&pr1);
  ASSERT_EQ(::write(pr1, "PING\r\n", 6), 6);
  ReadQueryAndReplyFromClient(reader->conn);
  char got[16] = {};
  EXPECT_EQ(::recv(pr1, got, sizeof got, MSG_DONTWAIT), 7) << "nothing to write: the reply leaves";
  Client* writer = NewTestClient(&pw);
  ASSERT_EQ(::write(pw, "SET k v\r\n", 9), 9);
  ReadQueryAndReplyFromClient(writer->conn);
  EXPECT_EQ(::recv(pw, got, sizeof got, MSG_DONTWAIT), -1) << "the write's reply left before its bytes";
  Client* later = NewTestClient(&pr2);
  ASSERT_EQ(::write(pr2, "PING\r\n", 6), 6);
  ReadQueryAndReplyFromClient(later->conn);
  EXPECT_EQ(::recv(pr2, got, sizeof got, MSG_DONTWAIT), -1) << "a read left before an earlier write's bytes";
  EXPECT_EQ(e->clients_pending_write.size(), 2u);
  e->aof.buf.clear();
  e->aof.state = AOF_OFF;
  cf->AppendFSync = conf::AOF_FSYNC_NO;
}

TEST_F(RequestTest, ClientIdsAreUnique) {
  int64_t last = 0;
  for (int i = 0; i < 100; i++) {
    Client* c = NewTestClient();
    EXPECT_GT(c->id, last);
    last = c->id;
  }
  Client* fake = NewFakeClient(e);
  EXPECT_EQ(fake->id, 0);
  std::string line = fake->ClientInfoString();
  EXPECT_EQ(line.substr(0, 25), "id=0 addr= fd=-1 name= ag");
  EXPECT_NE(line.find("flags=N db=0 sub=0 psub=0 multi=-1 qbuf=0 qbuf-free=0 obl=0 oll=0 omem=0 events= cmd=NULL"),
            std::string::npos)
      << line;
  FreeFakeClient(fake);
}

TEST_F(RequestTest, ClientLineFlags) {
  Client* c = NewTestClient();
  struct Case {
    CLIENT_FLAG flags;
    const char* letters;
  };
  for (const Case& k : std::vector<Case>{{0, "N"},
                                         {CLIENT_SLAVE | CLIENT_MONITOR, "O"},
                                         {CLIENT_SLAVE, "S"},
                                         {CLIENT_READONLY, "M"},
                                         {CLIENT_PUBSUB | CLIENT_MULTI | CLIENT_CLOSE_AFTER_REPLY, "Pxc"}}) {
    c->flags = k.flags;
    std::string line = c->ClientInfoString();
    EXPECT_NE(line.find(std::string(" flags=") + k.letters + " "), std::string::npos) << line;
  }
  c->flags = 0;
  EXPECT_EQ(c->GetClientType(), CLIENT_TYPE_NORMAL);
}

TEST_F(RequestTest, ReplicaNameForLogLines) {
  Client* c = NewTestClient();  // its peer over a socket pair has no address
  struct Case {
    std::string ip;
    int port;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"", 0, "client id #" + std::to_string(c->id)},
      {"", 6380, "client id #" + std::to_string(c->id)},
      {"10.0.0.7", 0, "10.0.0.7:<unknown-replica-port>"},
      {"10.0.0.7", 6380, "10.0.0.7:6380"},
      {"::1", 6380, "[::1]:6380"},
  };
  for (const auto& k : cases) {
    c->slave_ip = k.ip;
    c->slave_listening_port = k.port;
    EXPECT_EQ(c->GetReplicationGetSlaveName(), k.name) << k.ip << " " << k.port;
  }
}

TEST_F(RequestTest, IdleAndBlockedTimeouts) {
  Client* c = NewTestClient();
  cf->Timeout = 5;
  int64_t now = util::MsTime();
  c->lastInteraction = now / 1000 - 5;
  EXPECT_FALSE(ClientsCronHandleTimeout(c, now));
  c->lastInteraction = now / 1000 - 6;
  c->AddFlags(CLIENT_PUBSUB);
  EXPECT_FALSE(ClientsCronHandleTimeout(c, now)) << "subscribed clients stay";
  c->RemoveFlags(CLIENT_PUBSUB);
  EXPECT_TRUE(ClientsCronHandleTimeout(c, now));
  EXPECT_TRUE(c->HasFlags(CLIENT_CLOSE_ASAP));
  // A blocked client gets its time-out reply once its deadline passed.
  Client* b = NewTestClient();
  b->lastInteraction = now / 1000;
  up::BlockClient(b, BLOCKED_LIST);
  b->bpop->timeout = now - 1;
  EXPECT_FALSE(ClientsCronHandleTimeout(b, now));
  EXPECT_FALSE(b->HasFlags(CLIENT_BLOCKED));
  EXPECT_EQ(Output(b), "*-1\r\n");
  EXPECT_EQ(e->blocked_clients, 0);
  cf->Timeout = 0;
}

TEST_F(RequestTest, QueryBufferLimitCloses) {
  PlainReads plain;
  int peer = -1;
  Client* c = NewTestClient(&peer);
  cf->ClientQueryBufferLimit = 1000;
  std::string data(2000, 'a');
  ASSERT_EQ(::write(peer, data.data(), data.size()), 2000);
  ReadQueryFromClient(c->conn);
  EXPECT_TRUE(c->HasFlags(CLIENT_CLOSE_ASAP));
  EXPECT_EQ(Output(c), "");
}

// Random request bytes, drawn mostly from protocol tokens so that the parser
// gets past its first checks.
std::string randomRequestBytes(std::mt19937& rng) {
  static const std::string_view tokens[] = {"*",    "$",  "\r\n", "\n",   "\r",  " ",    "0",   "1",   "2",   "3",
                                            "-1",   "+",  "-",    "10",   "ECHO", "PING", "ping", "x",   "ab", "*2\r\n",
                                            "$1\r\n", "$4\r\nECHO\r\n", "QUIT", std::string_view("\0", 1), ":", "65536"};
  std::string out;
  size_t n = 1 + rng() % 60;
  for (size_t i = 0; i < n; i++) {
    if (rng() % 8 == 0)
      out += static_cast<char>(rng() % 256);
    else
      out += tokens[rng() % std::size(tokens)];
  }
  return out;
}

TEST_F(RequestTest, RandomBytesParseTheSameInAnySplit) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; round++) {
    std::string input = randomRequestBytes(rng);
    if (input.empty()) continue;
    Client* whole = NewTestClient();
    Client* split = NewTestClient();
    Feed(whole, input);
    for (size_t at = 0; at < input.size();) {
      size_t step = 1 + rng() % 4;
      Feed(split, std::string_view(input).substr(at, step));
      at += step;
    }
    std::string out = Output(whole);
    ASSERT_EQ(Output(split), out) << round;
    EXPECT_EQ(split->HasFlags(CLIENT_CLOSE_AFTER_REPLY), whole->HasFlags(CLIENT_CLOSE_AFTER_REPLY)) << round;
    EXPECT_EQ(split->querybuf->len, whole->querybuf->len) << round;
    EXPECT_EQ(whole->qb_pos, 0) << round;
    EXPECT_LE(whole->querybuf->len, input.size()) << round;
    if (!out.empty()) {
      EXPECT_NE(std::string_view("+-$*:").find(out[0]), std::string_view::npos) << round;
    }
    FreeClient(whole);
    FreeClient(split);
  }
}

// CONFIG RESETSTAT zeroes the fork figures with the other statistics.
TEST_F(RequestTest, ResetStatZeroesTheForkFigures) {
  Client* c = NewTestClient();
  e->stats.stat_fork_time = 1234;
  e->stats.stat_fork_rate = 2.5;
  e->stats.stat_keyspace_hits = 7;
  Feed(c, "*2\r\n$6\r\nCONFIG\r\n$9\r\nRESETSTAT\r\n");
  EXPECT_EQ(Output(c), "+OK\r\n");
  EXPECT_EQ(e->stats.stat_fork_time, 0);
  EXPECT_EQ(e->stats.stat_fork_rate, 0);
  EXPECT_EQ(e->stats.stat_keyspace_hits, 0);
}

}  // namespace
}  // namespace velk::engine::testing
