/*
 * Plays the master by hand against the replica half of the engine: a test writes master bytes into
 * one end of a socket pair and calls the read handler on the other end itself, with no event loop.
 * The fixture puts the engine straight into a chosen link state, so a test can start at the
 * snapshot transfer, at the command stream or at the PSYNC exchange. A stub loader stands in for
 * the snapshot parser and keeps the bytes it was given. Checks then cover the link state, the
 * replication ids and offsets, the files left behind and what reached sub-replicas.
 */
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/keyspace/db.h"
#include "engine/keyspace/expirecycle.h"
#include "engine/persist/persist.h"
#include "engine/repl/repl_fixture.h"
#include "engine/repl/replstate.h"
#include "support/failed_alloc.h"

namespace velk::engine::testing {
namespace {

// A replica whose link to a master is a socket pair the test writes to.
struct ReplicaSide : ReplTest {
  // Created for each test and removed with its contents in TearDown. It holds both the temporary
  // transfer file and the final snapshot.
  std::string dir;
  int master = -1;  // the master's end
  // The replica's end. The engine closes it when a transfer fails or a master client is freed, so
  // the pointer must not be used after that.
  Connection* link = nullptr;
  // Static because the loader lambda captures nothing and can reach only static state; SetUp
  // resets both fields for that reason.
  static inline std::string loaded;  // the snapshot bytes the loader saw
  static inline bool loadFails = false;

  void SetUp() override {
    ReplTest::SetUp();
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/velk-repl-XXXXXX";
    dir = mkdtemp(tmpl);
    cf->Dir = dir;
    loaded.clear();
    loadFails = false;
    SetSnapshotLoaderForTest([](Engine&, const std::string& path, rdbSaveInfo* rsi) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      loaded = ss.str();
      // A number other than 0, so a test can tell that the master client's selected database came
      // from the loader's answer and not from a default.
      rsi->repl_stream_db = 3;
      return loadFails ? util::MakeError("bad file") : util::Error{};
    });
    // A non-empty master host is what makes this engine a replica: ordinary clients' writes are
    // then refused while ReplicaReadOnly is set.
    e->master_host = "127.0.0.1";
    e->repl->master_port = 6379;
  }
  void TearDown() override {
    SetSnapshotLoaderForTest(nullptr);
    // A test may end in the middle of a transfer. The link is undone here, while the engine still
    // exists, because the base TearDown deletes it.
    if (e->repl->repl_transfer_s) undoConnectWithMaster(*e);
    e->master_host.clear();
    ReplTest::TearDown();
    std::filesystem::remove_all(dir);
  }

  // A load meeting a failed allocation at every count serves no part of a
  // data set.
  void loadServesNoPartDataSet();

  // A new link to the master; whoever takes it over closes it.
  void MakeLink() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    master = sv[1];
    // The base TearDown closes every descriptor in this list, so tests never close the master's
    // end themselves.
    peers.push_back(master);
    link = NewSocketConnection(sv[0], ConnAddr{"127.0.0.1", 6379, ""}, CONN_STATE_CONNECTED);
    // Reads and writes happen on one thread, so a blocking read with nothing waiting would hang
    // the test.
    ConnNonBlock(link);
  }

  // Puts a new link in the transfer state with a fresh temporary file.
  void StartTransfer() {
    MakeLink();
    e->repl_state = REPL_STATE_TRANSFER;
    e->repl->repl_transfer_s = link;
    // A size of -1 means the size line has not been read yet. The line then sets it to the byte
    // count, or to 0 when an end mark is announced instead.
    e->repl->repl_transfer_size = -1;
    e->repl->repl_transfer_read = 0;
    e->repl->repl_transfer_last_fsync_off = 0;
    e->repl->repl_transfer_tmpfile = util::TempFile(dir + "/temp-1.1.rdb");
    e->repl->repl_transfer_fd.reset(
        ::open(e->repl->repl_transfer_tmpfile.path().c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
    link->Ctype->set_read_handler(link, readSyncBulkPayload);
    // Stands for what a +FULLRESYNC reply would have supplied. When the load succeeds, the engine
    // takes over this id and offset as its own.
    e->repl->master_replid = std::string(40, 'f');
    e->repl->master_initial_offset = 77;
  }

  // One write followed by one handler call, so each call to this helper is one read as the replica
  // sees it. The link must still be open: after a failed or finished transfer, start a new one
  // first.
  void MasterSends(std::string_view bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    readSyncBulkPayload(link);
  }
};

// The cases share one 40-byte window and depend on their order. The first read has 33 bytes, so 7
// zero bytes remain in front. The next 10 bytes push out those 7 and "xyz", leaving exactly the
// mark. The last read is longer than the window, so only its final 40 bytes count.
TEST_F(ReplicaSide, LastBytesFollowTheStream) {
  char last[40];
  std::memset(last, 0, sizeof last);
  std::string mark = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string read;
    std::string want;
  } cases[] = {
      {"xyz" + mark.substr(0, 30), std::string(7, '\0') + "xyz" + mark.substr(0, 30)},
      {mark.substr(30), mark},
      {std::string(50, 'q'), std::string(40, 'q')},
  };
  for (const Case& k : cases) {
    UpdateLastBytes(last, k.read);
    EXPECT_EQ(std::string(last, 40), k.want) << k.read;
  }
}

// With an end mark the length is unknown, so the end is found by comparing the last 40 bytes
// received. Here the first read carries 19 payload bytes and 30 of the mark, and the second
// carries the other 10. The mark has reached the file by then and must be cut off before loading,
// or the loader would see 59 bytes instead of 19.
TEST_F(ReplicaSide, EndMarkSplitAcrossReadsEndsTheTransfer) {
  StartTransfer();
  std::string mark = "0123456789abcdef0123456789abcdef01234567";
  std::string payload = "snapshot-bytes-here";
  MasterSends("\n");  // keep-alive before the size line
  EXPECT_EQ(e->repl->repl_transfer_size, -1);
  MasterSends("$EOF:" + mark + "\r\n");
  EXPECT_TRUE(e->repl->repl_usemark);
  EXPECT_EQ(e->repl->repl_transfer_size, 0);
  MasterSends(payload + mark.substr(0, 30));
  EXPECT_EQ(e->repl_state, REPL_STATE_TRANSFER);
  MasterSends(mark.substr(30));
  EXPECT_EQ(loaded, payload);
  EXPECT_EQ(e->repl_state, REPL_STATE_CONNECTED);
  ASSERT_NE(e->master, nullptr);
  EXPECT_EQ(e->master->reploff, 77);
  EXPECT_EQ(e->master->db->id, 3);
  EXPECT_EQ(e->replid, std::string(40, 'f'));
  EXPECT_EQ(e->master_repl_offset, 77);
  // A full copy starts a new history, so no earlier id may remain valid for partial
  // resynchronization: all zeros and -1 mean there is none.
  EXPECT_EQ(e->repl->replid2, std::string(40, '0'));
  EXPECT_EQ(e->repl->second_replid_offset, -1);
  EXPECT_TRUE(e->repl_backlog_exists);
  // The backlog starts at the next byte expected, one past the applied offset: 77 + 1.
  EXPECT_EQ(e->repl->repl_backlog_off, 78);
  // The received file is kept under the configured snapshot name, and the temporary name is gone.
  EXPECT_TRUE(std::filesystem::exists(dir + "/dump.rdb"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/temp-1.1.rdb"));
}

// The transfer ends inside the read that brings the count to the announced size: 5 of 10 bytes
// keep it waiting, and the next 5 trigger the load in the same call.
TEST_F(ReplicaSide, CountedTransferEndsAtItsSize) {
  StartTransfer();
  MasterSends("$10\r\n");
  EXPECT_EQ(e->repl->repl_transfer_size, 10);
  MasterSends("01234");
  EXPECT_EQ(e->repl->repl_transfer_read, 5);
  MasterSends("56789");
  EXPECT_EQ(loaded, "0123456789");
  EXPECT_EQ(e->repl_state, REPL_STATE_CONNECTED);
}

TEST_F(ReplicaSide, BadSizeLinesFailTheTransfer) {
  // One character short of the 40 an end mark needs.
  std::string mark39(39, 'a');
  struct Case {
    std::string line;
  } cases[] = {{"$-5\r\n"}, {"$abc\r\n"}, {"$\r\n"}, {"$EOF:" + mark39 + "\r\n"}, {"-ERR no\r\n"}, {"+OK\r\n"}};
  for (const Case& k : cases) {
    // Each bad line closes the link and removes the temporary file, so every case needs a new
    // transfer.
    StartTransfer();
    MasterSends(k.line);
    EXPECT_EQ(e->repl_state, REPL_STATE_CONNECT) << k.line;
    EXPECT_EQ(e->repl->repl_transfer_s, nullptr) << k.line;
    EXPECT_FALSE(std::filesystem::exists(dir + "/temp-1.1.rdb")) << k.line;
  }
}

TEST_F(ReplicaSide, FailedLoadOrNoLoaderReturnsToConnect) {
  StartTransfer();
  // The stub still reads the file before it reports the error, so this is a failure after the
  // whole transfer has arrived.
  loadFails = true;
  MasterSends("$3\r\n");
  MasterSends("abc");
  EXPECT_EQ(e->repl_state, REPL_STATE_CONNECT);
  EXPECT_EQ(e->master, nullptr);
}

TEST_F(ReplicaSide, NoLoaderKeepsTheDataSet) {
  SetSnapshotLoaderForTest(nullptr);
  // Without this the SET below would be refused, because the engine already counts as a replica.
  cf->ReplicaReadOnly = false;
  Client* c = NewTestClient();
  Feed(c, Cmd({"SET", "keep", "1"}));
  StartTransfer();
  MasterSends("$3\r\n");
  MasterSends("abc");
  EXPECT_EQ(e->repl_state, REPL_STATE_CONNECT);
  ClearOutput(c);
  Feed(c, Cmd({"GET", "keep"}));
  EXPECT_EQ(Output(c), "$1\r\n1\r\n");
}

TEST_F(ReplicaSide, MasterStreamIsAppliedRelayedAndAcknowledged) {
  MakeLink();
  e->repl->master_initial_offset = 100;
  e->repl->master_replid = std::string(40, 'e');
  ASSERT_TRUE((ReplicationCreateMasterClient(*e, link, 0)).ok());
  Client* m = e->master;
  e->repl_state = REPL_STATE_CONNECTED;
  // The engine's own offset must start level with the master client's, since both advance by the
  // same stream bytes and are compared below.
  e->master_repl_offset = 100;
  CreateReplicationBacklog(*e);
  Client* sub = NewReplica(SLAVE_STATE_ONLINE);
  std::string stream = Cmd({"SET", "a", "1"}) + Cmd({"INCR", "n"});
  ASSERT_EQ(::write(master, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  ReadQueryFromClient(link);
  // Offsets count raw protocol bytes, not commands: the SET is 27 bytes and the INCR 21, so 100
  // becomes 148.
  EXPECT_EQ(m->reploff, 100 + static_cast<int64_t>(stream.size()));
  EXPECT_EQ(e->master_repl_offset, m->reploff);
  // The stream is passed on byte for byte. Re-encoding it would shift offsets, and sub-replicas
  // could no longer resume by them.
  EXPECT_EQ(LatestBacklogBytes(*e, 1000), stream);
  EXPECT_EQ(Output(sub), stream);
  EXPECT_EQ(Output(m), "");  // replies to the master are suppressed
  Client* c = NewTestClient();
  Feed(c, Cmd({"GET", "a"}));
  EXPECT_EQ(Output(c), "$1\r\n1\r\n");
  // A local write is refused and never relayed.
  ClearOutput(c);
  Feed(c, Cmd({"SET", "b", "2"}));
  EXPECT_EQ(Output(c), "-READONLY You can't write against a read only replica.\r\n");
  // GETACK is answered with the applied offset.
  int64_t before = m->reploff;
  std::string getack = Cmd({"REPLCONF", "GETACK", "*"});
  ASSERT_EQ(::write(master, getack.data(), getack.size()), static_cast<ssize_t>(getack.size()));
  ReadQueryFromClient(link);
  std::string off = std::to_string(before);
  EXPECT_EQ(Output(m), "*3\r\n$8\r\nREPLCONF\r\n$3\r\nACK\r\n$" + std::to_string(off.size()) + "\r\n" + off + "\r\n");
  EXPECT_EQ(m->reploff, before + static_cast<int64_t>(getack.size()));
}

// A command of the master's stream that does not apply here (an error
// reply with nothing changed, a transaction with such a command) is neither
// counted nor passed on: the link goes, and the next synchronization is a
// full one. An error after a change, as the master had it too, applied;
// the replica's own limits and users refuse nothing of the stream.
TEST_F(ReplicaSide, AStreamCommandThatDoesNotApplyDropsTheLinkForAFullCopy) {
  // In the expected EXISTS reply, 2 means both a and b were written. A 1 means only a in the
  // failing cases, but only b in the XACK case, which never sets a.
  struct Case {
    const char* what;
    std::string setup;    // applied through the link first
    std::string applies;  // then this, which applies
    std::string fails;    // then this, which does not ("": none)
    std::string after;    // then this, never run when the link went
    std::string exists;   // the reply to EXISTS a b then
    // Runs after the setup has been applied and before the tested bytes are sent. Its partner
    // undoes the change, since all cases share one engine and configuration.
    std::function<void()> arrange = [] {};
    std::function<void()> restore = [] {};
  } cases[] = {
      {"wrong type here", Cmd({"SET", "k", "s"}), Cmd({"SET", "a", "1"}), Cmd({"LPUSH", "k", "x"}), Cmd({"SET", "b", "2"}),
       ":1\r\n"},
      {"wrong type inside a transaction", Cmd({"SET", "k", "s"}), Cmd({"SET", "a", "1"}),
       Cmd({"MULTI"}) + Cmd({"SET", "c", "1"}) + Cmd({"LPUSH", "k", "x"}) + Cmd({"EXEC"}), Cmd({"SET", "b", "2"}),
       ":1\r\n"},
      {"an error after a change",
       Cmd({"XADD", "s", "1-1", "f", "v"}) + Cmd({"XGROUP", "CREATE", "s", "g", "0"}) +
           Cmd({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}),
       Cmd({"XACK", "s", "g", "1-1", "bad-id"}), "", Cmd({"SET", "b", "2"}), ":1\r\n"},
      {"the replica's default user", "", Cmd({"SET", "a", "1"}), "", Cmd({"SET", "b", "2"}), ":2\r\n",
       [this] {
         Client* admin = NewTestClient();
         Feed(admin, Cmd({"ACL", "SETUSER", "default", "-set"}));
         EXPECT_EQ(Output(admin), "+OK\r\n");
       },
       [this] { Feed(NewTestClient(), Cmd({"ACL", "SETUSER", "default", "+@all"})); }},
      {"the replica's memory limit", "", Cmd({"SET", "a", "1"}), "", Cmd({"SET", "b", "2"}), ":2\r\n",
       [this] {
         cf->MaxMemory = 1;
         cf->MaxMemoryPolicy = define::MAXMEMORY_NO_EVICTION;
         RefreshLoopConf();
       },
       [this] {
         cf->MaxMemory = 0;
         RefreshLoopConf();
       }},
  };
  CreateReplicationBacklog(*e);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MakeLink();
    // Offsets carry over from one case to the next, so each new master client starts at the
    // engine's current offset; otherwise the two could not be equal at the end.
    e->repl->master_initial_offset = e->master_repl_offset;
    e->repl->master_replid = e->replid;
    ASSERT_TRUE((ReplicationCreateMasterClient(*e, link, 0)).ok());
    Client* m = e->master;
    e->repl_state = REPL_STATE_CONNECTED;
    // Everything goes out in one write, so the commands after a failing one may already be
    // buffered when the link is dropped. They still must not run.
    auto send = [&](const std::string& bytes) {
      ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ReadQueryFromClient(link);
    };
    // Clears the keys of the previous case. It is sent before the sub-replica is attached, so that
    // replica's output holds only the bytes under test.
    send(Cmd({"FLUSHALL"}) + k.setup);
    k.arrange();
    Client* sub = NewReplica(SLAVE_STATE_ONLINE);
    const int64_t start = m->reploff;
    send(k.applies + k.fails + k.after);
    if (k.fails.empty()) {
      EXPECT_EQ(e->master, m);
      EXPECT_EQ(Output(sub), k.applies + k.after);
      EXPECT_EQ(m->reploff, start + int64_t((k.applies + k.after).size()));
    } else {
      EXPECT_EQ(Output(sub), k.applies) << "what did not apply was passed on";
      // The offset stops at the end of the last command that applied. For the transaction that is
      // before MULTI, so none of its bytes are counted, not even those of the SET that precedes
      // the bad command.
      EXPECT_EQ(m->reploff, start + int64_t(k.applies.size()));
      EXPECT_EQ(e->master_repl_offset, m->reploff);
      EXPECT_TRUE(m->HasFlags(CLIENT_CLOSE_ASAP));
      // The drop only marks the client, which is why its fields could still be read above.
      // Draining the queue performs the actual free.
      server->FreeConnsInAsyncFreeQueue();
      EXPECT_EQ(e->master, nullptr);
      EXPECT_EQ(e->cached_master, nullptr) << "kept for a partial resynchronization";
      EXPECT_EQ(e->repl_state, REPL_STATE_CONNECT);
    }
    // What applied is here, and nothing past a command that did not.
    Client* reader = NewTestClient();
    Feed(reader, Cmd({"EXISTS", "a", "b"}));
    EXPECT_EQ(Output(reader), k.exists);
    if (e->master) {
      Client* left = e->master;
      // Freeing a client that is still the master would cache it for a partial resynchronization.
      // Detaching it and clearing the flag first makes it an ordinary client.
      e->master = nullptr;
      left->RemoveFlags(CLIENT_MASTER);
      FreeClient(left);
    }
    // Only the list entry goes, so the next case's stream does not reach this replica. TearDown
    // frees the client itself.
    e->slaves.remove(sub);
    k.restore();
  }
}

TEST_F(ReplicaSide, LostMasterIsCachedAndRevivedByContinue) {
  MakeLink();
  e->repl->master_initial_offset = 10;
  e->repl->master_replid = std::string(40, 'e');
  e->replid = std::string(40, 'e');
  ASSERT_TRUE((ReplicationCreateMasterClient(*e, link, 0)).ok());
  e->repl_state = REPL_STATE_CONNECTED;
  // Losing the master client moves it to cached_master, which keeps its id and offset for the next
  // PSYNC.
  FreeClient(e->master);
  ASSERT_NE(e->cached_master, nullptr);
  EXPECT_EQ(e->master, nullptr);
  EXPECT_EQ(e->repl_state, REPL_STATE_CONNECT);
  // The next link offers the cached id and offset.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  peers.push_back(sv[1]);
  Connection* next = NewSocketConnection(sv[0], ConnAddr{"127.0.0.1", 6379, ""}, CONN_STATE_CONNECTED);
  e->repl->repl_transfer_s = next;
  e->repl_state = REPL_STATE_SEND_PSYNC;
  // With false the call only sends the request; with true, further down, it reads the reply. The
  // offset asked for is the first byte not yet applied: 10 + 1 = 11.
  EXPECT_EQ(SlaveTryPartialResynchronization(*e, next, false), PSYNC_WAIT_REPLY);
  EXPECT_EQ(ReadPeer(sv[1]), Cmd({"PSYNC", std::string(40, 'e'), "11"}));
  std::string newId(40, 'd');
  std::string reply = "+CONTINUE " + newId + "\r\n";
  ASSERT_EQ(::write(sv[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  // The switch to a new id records where the old one stops being valid, one past this offset. That
  // gives the 11 expected for second_replid_offset.
  e->master_repl_offset = 10;
  EXPECT_EQ(SlaveTryPartialResynchronization(*e, next, true), PSYNC_CONTINUE);
  ASSERT_NE(e->master, nullptr);
  EXPECT_EQ(e->cached_master, nullptr);
  EXPECT_EQ(e->repl_state, REPL_STATE_CONNECTED);
  EXPECT_EQ(e->replid, newId);
  EXPECT_EQ(e->repl->replid2, std::string(40, 'e'));
  EXPECT_EQ(e->repl->second_replid_offset, 11);
  // The cached client is revived on the new connection; no new client has to be built from a
  // snapshot.
  EXPECT_EQ(e->master->conn, next);
}

// An empty line is a keep-alive and a temporary refusal can be retried, so both keep the cached
// master. A full resynchronization or an unknown answer makes it useless and drops it. A malformed
// id still means a full copy, but no id or offset is checked for it.
TEST_F(ReplicaSide, PsyncRepliesAndOutcomes) {
  struct Case {
    std::string reply;
    int outcome;
    bool cachedKept;
  } cases[] = {
      {"", PSYNC_WAIT_REPLY, true},
      {"+FULLRESYNC " + std::string(40, 'a') + " 42", PSYNC_FULLRESYNC, false},
      {"+FULLRESYNC short 42", PSYNC_FULLRESYNC, false},
      {"-LOADING still loading", PSYNC_TRY_LATER, true},
      {"-NOMASTERLINK down", PSYNC_TRY_LATER, true},
      {"-ERR unknown command", PSYNC_NOT_SUPPORTED, false},
      {"+WHAT", PSYNC_NOT_SUPPORTED, false},
  };
  for (const Case& k : cases) {
    // Gives every case a cached master made from the engine's own id and offset, so that keeping
    // or dropping it can be observed.
    ASSERT_TRUE((replicationCacheMasterUsingMyself(*e)).ok());
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peers.push_back(sv[1]);
    Connection* conn = NewSocketConnection(sv[0], ConnAddr{"127.0.0.1", 6379, ""}, CONN_STATE_CONNECTED);
    std::string line = k.reply + "\r\n";
    ASSERT_EQ(::write(sv[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(SlaveTryPartialResynchronization(*e, conn, true), k.outcome) << k.reply;
    EXPECT_EQ(e->cached_master != nullptr, k.cachedKept) << k.reply;
    if (k.outcome == PSYNC_FULLRESYNC && k.reply.find("short") == std::string::npos) {
      EXPECT_EQ(e->repl->master_replid, std::string(40, 'a'));
      EXPECT_EQ(e->repl->master_initial_offset, 42);
    }
    replicationDiscardCachedMaster(*e);
    conn->Ctype->close(conn);
  }
}

// A load that runs out of memory part way serves no part of a data set: the
// old one is kept (the transfer still waits on its socket), the new one is
// whole with its master client, or the data set is empty and the link is
// dropped to sync again.
TEST_F(ReplicaSide, LoadOutOfMemoryServesNoPartDataSet) {
  // The flush of a failed load meets the memory failure too, in either mode.
  const KeyspaceHooks savedHooks = GetKeyspaceHooks();
  // The hooks are shared by the whole process, so the copy taken above is put back after both
  // flush modes have run.
  InstallPersistServices();
  for (bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "replica-lazy-flush yes" : "replica-lazy-flush no");
    cf->ReplicaLazyFlush = lazy;
    loadServesNoPartDataSet();
  }
  GetKeyspaceHooks() = savedHooks;
}

void ReplicaSide::loadServesNoPartDataSet() {
  constexpr int kKeys = 20;
  SetSnapshotLoaderForTest([](Engine& en, const std::string&, rdbSaveInfo* rsi) {
    // Many separate insertions let an allocation fail between two keys, which is the state that
    // must never be served.
    for (int i = 0; i < kKeys; i++) en.GetDB(0)->dbAdd("new:" + std::to_string(i), NewStringEntryTaking("v"));
    rsi->repl_stream_db = 0;
    return util::Error{};
  });
  // One complete load with at most this many allocations, returning how many it used. It must
  // leave the engine as it found it, because it is run again with other budgets.
  auto attempt = [&](int budget) {
    e->GetDB(0)->dbAdd("old", NewStringEntryTaking("v"));
    StartTransfer();
    MasterSends("$3\r\n");
    // Written directly because MasterSends would also call the handler, and the load would then
    // run outside the allocation limit.
    EXPECT_EQ(::write(master, "abc", 3), 3);
    int used = 0;
    velk::testing::CompletesWith(budget, [&] {
      readSyncBulkPayload(link);
      // Measured inside the limited call, while the remaining count still belongs to it. If the
      // handler does not return, the value stays 0.
      used = budget - velk::testing::AllocationsLeft();
    });
    DB* db = e->GetDB(0);
    const size_t keys = db->GetDictSize();
    if (e->repl_state == REPL_STATE_CONNECTED) {
      EXPECT_NE(e->master, nullptr);
      if (!e->master) return used;
      EXPECT_EQ(e->master->conn, link);
      EXPECT_EQ(keys, static_cast<size_t>(kKeys));
      EXPECT_FALSE(db->HasDictKey("old"));
      Client* m = e->master;
      // Detached and unflagged first, so that freeing it does not leave a cached master for the
      // next attempt.
      e->master = nullptr;
      m->RemoveFlags(CLIENT_MASTER);
      FreeClient(m);
    } else if (e->repl_state == REPL_STATE_TRANSFER) {
      // Nothing changed yet; the socket's next event ends or retries it.
      EXPECT_EQ(keys, 1u);
      EXPECT_TRUE(db->HasDictKey("old"));
      EXPECT_EQ(link->read_handler, readSyncBulkPayload);
      EXPECT_EQ(e->master, nullptr);
      CancelReplicationHandshake(*e);
    } else {
      EXPECT_EQ(e->repl_state, REPL_STATE_CONNECT);
      EXPECT_EQ(keys, 0u) << "a part of a data set is served";
      EXPECT_EQ(e->master, nullptr);
      EXPECT_EQ(e->repl->repl_transfer_s, nullptr);
      EXPECT_FALSE(std::filesystem::exists(dir + "/temp-1.1.rdb"));
      char ch;
      ssize_t n;
      // Reads past anything the replica sent. A final 0 is end of file and proves the link was
      // closed, while -1 would mean it is still open with nothing to read.
      while ((n = ::recv(master, &ch, 1, MSG_DONTWAIT)) > 0) {
      }
      EXPECT_EQ(n, 0) << "the link is left open";
    }
    server->FreeConnsInAsyncFreeQueue();
    util::Error err;
    // The next attempt adds "old" again and expects it to be the only key when nothing was loaded,
    // so nothing may remain from this one.
    EmptyDb(*e, -1, false, nullptr, &err);
    e->repl_state = REPL_STATE_CONNECT;
    return used;
  };
  EXPECT_GT(velk::testing::ForEveryAllocationCount(attempt), 0);
}

}  // namespace
}  // namespace velk::engine::testing
