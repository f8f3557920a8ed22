// The request path over real sockets: limits, protocol errors, the order of
// the checks and the connection commands.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"

namespace {

using velk::test::EncodeCommand;
using velk::test::Eventually;
using velk::test::kWaitMs;
using velk::test::Reply;
using velk::test::RespClient;
using velk::test::ServerProcess;
using velk::test::Show;

using Env = std::vector<std::pair<std::string, std::string>>;

// Talks to a real server over sockets and checks replies, closes and log lines. The test framework
// builds a new fixture for each test, so each has its own server process and limits; StartWith has
// to run before Connect, which needs the port. Cmd sends one request and reads one reply, while
// SendRaw and ReadRaw work on bytes, for malformed input and for exact error lines. Where the
// server should hang up, the test reads the reply first and then waits for the close.
struct RequestE2E : ::testing::Test {
  ServerProcess srv;

  void StartWith(const Env& env = {}) { ASSERT_TRUE(srv.Start("", env)) << srv.Stderr() << srv.Stdout(); }

  // ASSERT needs a function returning void, so a failed connect is recorded with EXPECT and the
  // client is returned all the same, never as null.
  std::unique_ptr<RespClient> Connect() {
    auto c = std::make_unique<RespClient>();
    EXPECT_TRUE(c->Connect("127.0.0.1", srv.port));
    return c;
  }

  // Waits until the server's standard output holds `text`.
  bool WaitForLog(const std::string& text, int ms = kWaitMs) { return srv.WaitForOutput(text, ms); }
};

TEST_F(RequestE2E, ClientLimitRefusesWithItsLine) {
  StartWith({{"NETWORK_MAX_CLIENTS", "2"}});
  // The start-up probe may hold a slot for a moment: retry until admitted.
  auto admitted = [&] {
    // Each try replaces the client, which discards the one refused before.
    std::unique_ptr<RespClient> c;
    Eventually([&] {
      c = Connect();
      return c->Cmd({"PING"}).str == "PONG";
    });
    // Eventually may have run out of time, so a last PING decides between the admitted client and
    // null.
    return c->Cmd({"PING"}).str == "PONG" ? std::move(c) : nullptr;
  };
  auto a = admitted();
  // The first client is still held here, so this one takes the second and last slot.
  auto b = admitted();
  ASSERT_TRUE(a && b);
  auto c = Connect();
  // The refusal comes without any request being sent; the line is 36 bytes long with its line end.
  EXPECT_EQ(c->ReadRaw(36), "-ERR max number of clients reached\r\n");
  EXPECT_TRUE(c->WaitClosed());
  // A freed slot is taken again.
  b->Close();
  // The server frees the slot only once it notices the close, hence the retrying helper.
  EXPECT_TRUE(admitted());
}

TEST_F(RequestE2E, PipelinedAndSplitRequests) {
  StartWith();
  auto c = Connect();
  // Six requests but four replies: "*0" and the blank line are skipped silently. The second ECHO
  // holds a line break inside its bulk, so only the length may delimit it, and the last request
  // ends in a bare newline.
  std::string batch = EncodeCommand({"ECHO", "one"}) + "PING\r\n" + EncodeCommand({"ECHO", "two\r\nlines"}) +
                      "*0\r\n\r\nECHO three\n";
  ASSERT_TRUE(c->SendRaw(batch));
  EXPECT_EQ(c->Read().str, "one");
  EXPECT_EQ(c->Read().str, "PONG");
  EXPECT_EQ(c->Read().str, "two\r\nlines");
  EXPECT_EQ(c->Read().str, "three");
  // One byte per write.
  std::string req = EncodeCommand({"ECHO", std::string(300, 'z')});
  // 322 writes for one request, so the parser must resume at any byte, even inside a length or a
  // line end.
  for (char ch : req) ASSERT_TRUE(c->SendRaw(std::string(1, ch)));
  EXPECT_EQ(c->Read().str, std::string(300, 'z'));
  // A bulk bigger than the big-argument threshold, in uneven pieces.
  std::string big(200000, 'b');
  req = EncodeCommand({"ECHO", big});
  // The request is 200025 bytes: 20 pieces of 9999 and a last one of 45, as substr stops at the
  // end.
  for (size_t at = 0; at < req.size(); at += 9999) ASSERT_TRUE(c->SendRaw(req.substr(at, 9999)));
  EXPECT_EQ(c->Read().str, big);
}

TEST_F(RequestE2E, ProtocolErrorsReplyThenClose) {
  StartWith();
  // In the third case the first argument is complete and the fault lies in the second. The last
  // input has no newline and is one byte over 65536.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*abc\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
      {"*2\r\n$-1\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
      {"*2\r\n$4\r\nECHO\r\n!3\r\n", "-ERR Protocol error: expected '$', got '!'\r\n"},
      {std::string(65537, 'x'), "-ERR Protocol error: too big inline request\r\n"},
  };
  for (const auto& [input, reply] : cases) {
    // An error ends the connection, so each case needs a new one.
    auto c = Connect();
    ASSERT_TRUE(c->SendRaw(input));
    EXPECT_EQ(c->ReadRaw(reply.size()), reply) << input.substr(0, 10);
    EXPECT_TRUE(c->WaitClosed()) << input.substr(0, 10);
  }
}

TEST_F(RequestE2E, QueryBufferOverItsLimitCloses) {
  StartWith({{"CLIENT_QUERY_BUFFER_LIMIT", "1mb"}});
  auto c = Connect();
  // The bulk promises 3000000 bytes and only half are sent: the buffer passes 1 MB while the
  // request is still incomplete.
  std::string req = "*2\r\n$4\r\nECHO\r\n$3000000\r\n" + std::string(1500000, 'q');
  // The result is not checked, because the server may close while the rest is still being written.
  c->SendRaw(req);
  EXPECT_TRUE(c->WaitClosed());
  // A close alone does not tell its cause; the log line does.
  EXPECT_TRUE(WaitForLog("Closing client that reached max query buffer length"));
}

// The buffer a big argument was read into goes back with its request, not
// at the cron's next pass: a client holds no second copy of its value.
TEST_F(RequestE2E, ABigArgumentsBufferGoesBackWithItsRequest) {
  StartWith();
  auto c = Connect();
  ASSERT_EQ(Show(c->Cmd({"SET", "k", std::string(32 << 20, 'v')})), "OK");
  // The same connection asks about itself, so the line describes the buffer that took in the 32 MB
  // value.
  const std::string line = c->Cmd({"CLIENT", "INFO"}).str;
  const size_t at = line.find(" qbuf-free=");
  ASSERT_NE(at, std::string::npos) << line;
  // 11 is the length of " qbuf-free="; atoll stops at the space after the number. Under 1 MB free
  // means the large buffer is gone.
  EXPECT_LT(std::atoll(line.c_str() + at + 11), 1 << 20) << line;
}

TEST_F(RequestE2E, ChecksInOrderBeforeAuthentication) {
  StartWith({{"SECURITY_REQUIRE_PASS", "secret"}});
  auto c = Connect();
  struct Case {
    std::vector<std::string> cmd;
    std::string reply;
  };
  // The order shows in pairs: ECHO without an argument fails on its count, ECHO with one on
  // authentication. HELLO 4 is refused for its version although the client is not authenticated.
  // None of these errors closes the connection, so one client serves all.
  const std::vector<Case> cases = {
      {{"nosuch", "a"}, "-ERR unknown command `nosuch`, with args beginning with: `a`, "},
      {{"ECHO"}, "-ERR wrong number of arguments for 'echo' command"},
      {{"ECHO", "x"}, "-NOAUTH Authentication required."},
      {{"PING"}, "-NOAUTH Authentication required."},
      {{"HELLO", "3"},
       "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO AUTH <user> "
       "<pass> option can be used to authenticate the client and select the RESP protocol version at the same "
       "time"},
      {{"HELLO", "4"}, "-NOPROTO unsupported protocol version"},
      {{"HELLO", "3", "AUTH", "default", "wrong"}, "-WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const auto& k : cases) {
    Reply r = c->Cmd(k.cmd);
    // The parsed error has lost its leading dash, so it is put back.
    EXPECT_EQ("-" + r.str, k.reply) << k.cmd[0];
  }
  // More than ten elements before authentication is a protocol error.
  auto d = Connect();
  // Only the header is sent: the count of 11 is enough for the refusal.
  d->SendRaw("*11\r\n");
  EXPECT_EQ(d->ReadRaw(55), "-ERR Protocol error: unauthenticated multibulk length\r\n");
  EXPECT_TRUE(d->WaitClosed());
  // QUIT works before authentication.
  EXPECT_EQ(c->Cmd({"quit"}).str, "OK");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(RequestE2E, PingHelloAndClientInBothProtocols) {
  StartWith();
  auto c = Connect();
  Reply pong = c->Cmd({"PING"});
  EXPECT_EQ(pong.type, '+');
  EXPECT_EQ(pong.str, "PONG");
  Reply r = c->Cmd({"PING", "hi"});
  EXPECT_EQ(r.type, '$');
  EXPECT_EQ(r.str, "hi");
  EXPECT_TRUE(c->Cmd({"PING", "a", "b"}).isError());

  r = c->Cmd({"HELLO"});
  ASSERT_EQ(r.type, '*') << Show(r);
  // Six name and value pairs, flattened into an array under RESP2, so the values sit at odd
  // indexes.
  ASSERT_EQ(r.elems.size(), 12u);
  EXPECT_EQ(r.elems[0].str, "server");
  EXPECT_EQ(r.elems[1].str, "velk");
  EXPECT_EQ(r.elems[3].str, "v2.0");
  EXPECT_EQ(r.elems[5].integer, 2);
  int64_t id = r.elems[7].integer;
  EXPECT_EQ(r.elems[9].str, "standalone");
  EXPECT_EQ(r.elems[11].str, "master");
  EXPECT_EQ(c->Cmd({"CLIENT", "ID"}).integer, id);

  // Switches the protocol and names the connection in one command; its reply is already a RESP3
  // map.
  r = c->Cmd({"HELLO", "3", "SETNAME", "conn1"});
  ASSERT_EQ(r.type, '%') << Show(r);
  // The map's pairs are kept flat as well, so the protocol version is still at index 5.
  EXPECT_EQ(r.elems[5].integer, 3);
  EXPECT_EQ(c->Cmd({"CLIENT", "GETNAME"}).str, "conn1");
  r = c->Cmd({"CLIENT", "INFO"});
  EXPECT_EQ(r.type, '=');
  EXPECT_NE(r.str.find("name=conn1 "), std::string::npos) << r.str;
  EXPECT_EQ(r.str.back(), '\n');
  // An empty name removes the name, which GETNAME then reports as null.
  r = c->Cmd({"CLIENT", "SETNAME", ""});
  EXPECT_EQ(r.str, "OK");
  EXPECT_TRUE(c->Cmd({"CLIENT", "GETNAME"}).null);
  EXPECT_EQ(c->Cmd({"CLIENT", "GETNAME"}).type, '_');
  r = c->Cmd({"CLIENT", "SETNAME", "a b"});
  EXPECT_EQ(r.str, "ERR Client names cannot contain spaces, newlines or special characters.");
  // The carriage return and the newline each become a space, since a line break would end the
  // error line early.
  r = c->Cmd({"HELLO", "2", "bogus\r\nx"});
  EXPECT_EQ(r.str, "ERR Syntax error in HELLO option 'bogus  x'");
  r = c->Cmd({"CLIENT", "INFO", "x"});
  EXPECT_EQ(r.str, "ERR Unknown subcommand or wrong number of arguments for 'INFO'.");
  r = c->Cmd({"CLIENT", "HELP"});
  ASSERT_EQ(r.type, '*');
  EXPECT_EQ(r.elems.size(), 46u);
  EXPECT_EQ(r.elems[0].str, "CLIENT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:");
  EXPECT_EQ(r.elems.back().str, "    Prints this help.");
  EXPECT_EQ(c->Cmd({"SELECT", "15"}).str, "OK");
  // 15 was the last valid index; a number past it and a word that is no number get different
  // errors.
  EXPECT_EQ(c->Cmd({"SELECT", "16"}).str, "ERR DB index is out of range");
  EXPECT_EQ(c->Cmd({"SELECT", "x"}).str, "ERR invalid DB index");
}

TEST_F(RequestE2E, ClientListLineAndTypes) {
  StartWith();
  auto a = Connect();
  auto b = Connect();
  // The name tells this client's line from the other one.
  b->Cmd({"CLIENT", "SETNAME", "other"});
  Reply r = a->Cmd({"CLIENT", "LIST"});
  ASSERT_EQ(r.type, '$');
  std::vector<std::string> lines;
  // Splits the reply into lines and insists that the last one ends in a newline too.
  for (size_t at = 0; at < r.str.size();) {
    size_t nl = r.str.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(r.str.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << r.str;
  // Listed in the order they must appear; other fields may stand between them.
  const char* fields[] = {"id=", " addr=127.0.0.1:", " fd=", " name=", " age=", " idle=", " flags=N", " db=0",
                          " sub=0", " psub=0", " multi=-1", " qbuf=", " qbuf-free=", " obl=", " oll=", " omem=",
                          " events=r", " cmd="};
  for (const auto& l : lines) {
    size_t pos = 0;
    for (const char* f : fields) {
      size_t at = l.find(f, pos);
      ASSERT_NE(at, std::string::npos) << f << " in " << l;
      // The next search starts just past the start of this match, so a field that comes too early
      // is not found.
      pos = at + 1;
    }
  }
  bool sawOther = false;
  // Name and last command must be on the same line, or two clients could satisfy the check
  // together.
  for (const auto& l : lines) sawOther |= l.find(" name=other ") != std::string::npos && l.find("cmd=CLIENT") != std::string::npos;
  EXPECT_TRUE(sawOther) << r.str;
  std::string normal = a->Cmd({"CLIENT", "LIST", "TYPE", "normal"}).str;
  EXPECT_EQ(std::count(normal.begin(), normal.end(), '\n'), 2) << normal;
  EXPECT_EQ(a->Cmd({"CLIENT", "LIST", "TYPE", "NORMAL"}).str, "ERR Unknown client type 'NORMAL'");
  // A known type without clients gives an empty list, not an error.
  EXPECT_EQ(a->Cmd({"CLIENT", "LIST", "TYPE", "pubsub"}).str, "");
  EXPECT_EQ(a->Cmd({"CLIENT", "LIST", "x", "normal"}).str, "ERR syntax error");
}

TEST_F(RequestE2E, ClientKillForms) {
  StartWith();
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  // Asked for while b is still alive, as the id is needed again after the kill.
  int64_t bid = b->Cmd({"CLIENT", "ID"}).integer;
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "ID", std::to_string(bid)}).integer, 1);
  EXPECT_TRUE(b->WaitClosed());
  // With filters the reply is a count, so no match is 0; the address form below answers with an
  // error instead.
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "ID", std::to_string(bid)}).integer, 0);
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "1.2.3.4:5"}).str, "ERR No such client");
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL"}).str, "ERR syntax error");
  // Three words are the old form: "ID" is taken as an address.
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "ID"}).str, "ERR No such client");
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "ID", "1", "SKIPME"}).str, "ERR syntax error");
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "ID", "x"}).str, "ERR value is not an integer or out of range");
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "TYPE", "bogus"}).str, "ERR Unknown client type 'bogus'");
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "SKIPME", "maybe"}).str, "ERR syntax error");
  // ID 0 with SKIPME yes kills every other client.
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", "ID", "0", "SKIPME", "yes"}).integer, 1);
  EXPECT_TRUE(c->WaitClosed());
  // The old form with the caller's own address: +OK, then the close.
  std::string line = a->Cmd({"CLIENT", "INFO"}).str;
  size_t at = line.find("addr=") + 5;
  std::string addr = line.substr(at, line.find(' ', at) - at);
  EXPECT_EQ(a->Cmd({"CLIENT", "KILL", addr}).str, "OK");
  EXPECT_TRUE(a->WaitClosed());
}

TEST_F(RequestE2E, ClientReplyAndUnblock) {
  StartWith();
  auto c = Connect();
  // Sent without reading, because no reply will come, not even to this command.
  ASSERT_TRUE(c->Send({"CLIENT", "REPLY", "OFF"}));
  ASSERT_TRUE(c->Send({"PING"}));
  // Had PING been answered, its reply would be read here in place of OK.
  EXPECT_EQ(c->Cmd({"CLIENT", "REPLY", "ON"}).str, "OK");
  ASSERT_TRUE(c->Send({"CLIENT", "REPLY", "SKIP"}));
  ASSERT_TRUE(c->Send({"ECHO", "skipped"}));
  // SKIP covers one command only: the first ECHO stays silent and this one is answered.
  EXPECT_EQ(c->Cmd({"ECHO", "seen"}).str, "seen");
  EXPECT_EQ(c->Cmd({"CLIENT", "UNBLOCK", "12345"}).integer, 0);
  // The reason is checked even though no client has this id.
  EXPECT_EQ(c->Cmd({"CLIENT", "UNBLOCK", "12345", "NOPE"}).str, "ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR");
}

TEST_F(RequestE2E, ClientPauseHoldsThenReleases) {
  StartWith();
  auto a = Connect();
  auto b = Connect();
  // A write pause does not hold reads.
  EXPECT_EQ(a->Cmd({"CLIENT", "PAUSE", "100000", "WRITE"}).str, "OK");
  EXPECT_EQ(b->Cmd({"ECHO", "x"}).str, "x");
  EXPECT_EQ(a->Cmd({"CLIENT", "UNPAUSE"}).str, "OK");
  EXPECT_EQ(a->Cmd({"CLIENT", "PAUSE", "1", "SOME"}).str, "ERR CLIENT PAUSE mode must be WRITE or ALL");
  EXPECT_EQ(a->Cmd({"CLIENT", "PAUSE", "-1"}).str, "ERR timeout is negative");
  EXPECT_EQ(a->Cmd({"CLIENT", "PAUSE", "x"}).str, "ERR timeout is not an integer or out of range");
  // A pause of everything holds a command until the pause ends.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->Cmd({"CLIENT", "PAUSE", "600"}).str, "OK");
  EXPECT_EQ(b->Cmd({"PING"}).str, "PONG");
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // 100 ms below the pause, as slack for timer granularity.
  EXPECT_GE(waited.count(), 500);
}

TEST_F(RequestE2E, IdleClientsAreClosed) {
  StartWith({{"NETWORK_TIMEOUT", "1"}});
  auto c = Connect();
  EXPECT_EQ(c->Cmd({"PING"}).str, "PONG");
  EXPECT_TRUE(c->WaitClosed(10000));
  // The text stops at "fd=", as the descriptor differs from run to run.
  EXPECT_TRUE(WaitForLog("Close timeout client, (fd=", 10000));
}

}  // namespace
