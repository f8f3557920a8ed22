// Start-up, listeners, the allow-list and the signal-driven shutdown of the
// real server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/resp.h"
#include "support/server.h"
#include "support/tls_certs.h"

namespace velk::test {
namespace {

// Waits for the last of the three lines and then searches a single copy of the output, so that the
// positions found can be compared with each other.
TEST(Startup, LogsItsLinesInOrder) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.result.out << s.result.err;
  ASSERT_TRUE(s.WaitForOutput("Ready to accept connections.")) << s.Stdout();
  std::string out = s.Stdout();
  size_t conf = out.find("The server is running with " + s.dir + "/conf.yaml config file.");
  size_t bind = out.find("Bind: 127.0.0.1:" + std::to_string(s.port) + ", start listening...");
  size_t ready = out.find("Ready to accept connections.");
  // The searches must be known to have succeeded before the positions are compared: npos is the
  // largest size_t, so a missing bind line would otherwise pass as coming after the config line.
  ASSERT_NE(conf, std::string::npos) << out;
  ASSERT_NE(bind, std::string::npos) << out;
  ASSERT_NE(ready, std::string::npos) << out;
  EXPECT_LT(conf, bind);
  EXPECT_LT(bind, ready);
  EXPECT_FALSE(Has(out, "GoroutineMaxCpuNum")) << "no limit configured";
}

// The limit comes in through the environment with an empty config text; the test above checks that
// no such line is logged without it.
TEST(Startup, ProcessorLimitIsLogged) {
  ServerProcess s;
  ASSERT_TRUE(s.Start("", {{"GOROUTINE_MAX_CPU_NUM", "1"}})) << s.result.out << s.result.err;
  EXPECT_TRUE(s.WaitForOutput("GoroutineMaxCpuNum=1")) << s.Stdout();
}

// The complaint has to name the rejected option and also mention -conf, both on standard error,
// with exit status 2.
TEST(Startup, UnknownOptionExitsWithTwo) {
  ExitResult r = RunServer({"-bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Has(r.err, "-bogus")) << r.err;
  EXPECT_TRUE(Has(r.err, "-conf")) << r.err;
}

TEST(Startup, PortInUseEndsStartUp) {
  // Stays in scope to the end of the test, so its port is still taken while the second server
  // tries to bind it.
  ServerProcess first;
  ASSERT_TRUE(first.Start()) << first.result.out << first.result.err;
  // The port answers already, so start without waiting for it.
  ServerProcess second;
  // The directory is set by hand because the config path passed to Spawn is built from it.
  second.dir = MakeTempDir();
  WriteFile(second.dir + "/conf.yaml", "");
  ASSERT_TRUE(second.Spawn({"-conf", second.dir + "/conf.yaml"},
                           {{"NETWORK_PORT", std::to_string(first.port)},
                            {"NETWORK_BIND", "127.0.0.1"}}));
  ASSERT_TRUE(second.Wait(10000));
  EXPECT_NE(second.result.status, 0);
  std::string all = second.result.out + second.result.err;
  // The expected text stops after the colon and space, so the system's own wording of the bind
  // failure is not pinned down.
  EXPECT_TRUE(Has(all, "could not create server TCP listening socket 127.0.0.1:" +
                           std::to_string(first.port) + ": "))
      << all;
  EXPECT_FALSE(Has(second.result.out, "Ready to accept connections.")) << all;
}

TEST(Startup, NotListeningAnywhereExitsWithOne) {
  // TLS on with its port 0 and the plain port 0: nothing to listen on.
  ServerProcess s;
  s.dir = MakeTempDir();
  // Real certificate files are supplied so that TLS is fully configured and the exit comes from
  // having no port, not from a missing certificate.
  velk::test::CertFiles certs = velk::test::MakeTestCerts(s.dir);
  WriteFile(s.dir + "/conf.yaml", "");
  ASSERT_TRUE(s.Spawn({"-conf", s.dir + "/conf.yaml"},
                      {{"NETWORK_PORT", "0"},
                       {"NETWORK_BIND", "127.0.0.1"},
                       {"SSL_ENABLE", "true"},
                       {"SSL_PORT", "0"},
                       {"SSL_TLS_CERT_FILE", certs.serverCert},
                       {"SSL_TLS_KEY_FILE", certs.serverKey},
                       {"SSL_TLS_CA_CERT_FILE", certs.caCert}}));
  ASSERT_TRUE(s.Wait(10000));
  // Status 1 together with the message on standard output tells this exit apart from other
  // start-up failures.
  EXPECT_EQ(s.result.status, 1) << s.result.out << s.result.err;
  EXPECT_TRUE(Has(s.result.out, "Configured to not listen anywhere, exiting.")) << s.result.out;
}

// An empty -conf looks for the default file names in the working directory
// and runs on the defaults when none exists.
TEST(Startup, EmptyConfOptionRunsOnDefaultsWithoutAFile) {
  ServerProcess s;
  // A fresh directory contains none of the default config files, which is the condition this test
  // needs.
  s.dir = MakeTempDir();
  s.port = FreePort();
  ASSERT_TRUE(s.Spawn({"-conf", ""}, {{"NETWORK_PORT", std::to_string(s.port)},
                                      {"NETWORK_BIND", "127.0.0.1"}}));
  RespClient c;
  // Spawn does not wait for the port, so the connection is retried until the server accepts it.
  ASSERT_TRUE(Eventually([&] { return c.Connect("127.0.0.1", s.port); })) << s.Stdout() << s.Stderr();
  Reply r = c.Cmd({"PING"});
  EXPECT_EQ(r.type, '+') << Show(r);
  EXPECT_EQ(r.str, "PONG");
  EXPECT_TRUE(s.WaitForOutput("The server is running without a config file.")) << s.Stdout();
  // Stopping by signal also checks that a server without a config file goes through the orderly
  // exit, with status 0 and the farewell line.
  ASSERT_TRUE(s.Signal(SIGTERM));
  ASSERT_TRUE(s.Wait(10000));
  EXPECT_EQ(s.result.status, 0) << s.result.out << s.result.err;
  EXPECT_TRUE(Has(s.result.out, "Server is now ready to exit, bye bye...")) << s.result.out;
}

TEST(Startup, EmptyConfOptionReadsTheClassicFile) {
  ServerProcess s;
  s.dir = MakeTempDir();
  // The policy value is deliberately one the server refuses. The error about it proves that the
  // file was found and parsed, since a server that ignored the file would keep running on its
  // defaults.
  WriteFile(s.dir + "/dudod.conf", "maxmemory-policy lru\n");
  ASSERT_TRUE(s.Spawn({"-conf", ""}, {{"NETWORK_BIND", "127.0.0.1"}}));
  ASSERT_TRUE(s.Wait(10000));
  EXPECT_EQ(s.result.status, 1);
  EXPECT_TRUE(Has(s.result.err,
                  "ERR MemoryManagement MaxMemoryPolicy conf format item cannot be recognized"))
      << s.result.err;
}

// Both rule sets are valid YAML but refused by the server: the first renames GET to SET, a name
// already in use, and the second has a hyphen in the new name. Each ends the process with status
// 255 and the reason on standard output.
TEST(Startup, RenameCommandRulesApplyLast) {
  struct Case {
    std::string rules;
    int status;
    std::string line;
  } cases[] = {
      {"    get: set\n", 255, "renamed-command setting a duplicate cmd: GET"},
      {"    flushall: my-cmd\n", 255, "renamed-command target value must be character string, not: my-cmd"},
  };
  for (const auto& c : cases) {
    // The rules are indented by four spaces in the table so that they nest under RenameCommand
    // when the text is joined here.
    ExitResult r = RunServer({"-conf", "conf.yaml"}, "Security:\n  RenameCommand:\n" + c.rules,
                             {{"NETWORK_PORT", std::to_string(FreePort())},
                              {"NETWORK_BIND", "127.0.0.1"}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.line)) << r.out;
    // The engine was built before the rules were applied.
    EXPECT_TRUE(Has(r.out, "config file.")) << r.out;
  }
}

TEST(AllowList, DeniedPeerGetsTheRefusalBytes) {
  ServerProcess s;
  ASSERT_TRUE(s.Start("IpTable:\n  Segment:\n    - \"10.0.0.0/8\"\n"))
      << s.result.out << s.result.err;
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  std::string want = "-DENIED Error not in IP whitelist, connection denied";
  // The expected text has no line ending, so it is read as an exact number of raw bytes rather
  // than parsed as a reply.
  EXPECT_EQ(c.ReadRaw(want.size()), want);
  EXPECT_TRUE(c.WaitClosed(3000));
  EXPECT_TRUE(s.WaitForOutput("Error not in IP whitelist, connection denied: (fd=")) << s.Stdout();
}

TEST(AllowList, AllowedPeerIsKept) {
  ServerProcess s;
  ASSERT_TRUE(s.Start("IpTable:\n  Ip:\n    - \"127.0.0.1\"\n")) << s.result.out << s.result.err;
  RespClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", s.port));
  // There is no event for being accepted, so the check is that the connection stays open for a
  // short while and that no refusal was logged.
  EXPECT_FALSE(c.WaitClosed(300));
  EXPECT_FALSE(Has(s.Stdout(), "not in IP whitelist")) << s.Stdout();
}

// The default configuration has no save points, so an orderly exit must skip the final snapshot.
// The absence of "quick exit" shows that one signal takes the orderly path.
TEST(Shutdown, SigtermEndsInOrder) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.result.out << s.result.err;
  ASSERT_TRUE(s.Signal(SIGTERM));
  ASSERT_TRUE(s.Wait(10000));
  EXPECT_EQ(s.result.status, 0);
  EXPECT_TRUE(Has(s.result.out, "Server is now ready to exit, bye bye...")) << s.result.out;
  EXPECT_FALSE(Has(s.result.out, "Saving the final RDB snapshot")) << "no save points";
  EXPECT_FALSE(Has(s.result.out, "quick exit")) << s.result.out;
}

// The default action of both signals is to end a process, so surviving them means the server
// handles or ignores them. The failed Wait shows the process is still there, and the new
// connection shows it still serves.
TEST(Shutdown, SighupAndSigpipeAreIgnored) {
  ServerProcess s;
  ASSERT_TRUE(s.Start()) << s.result.out << s.result.err;
  ASSERT_TRUE(s.Signal(SIGHUP));
  ASSERT_TRUE(s.Signal(SIGPIPE));
  EXPECT_FALSE(s.Wait(300));
  RespClient c;
  EXPECT_TRUE(c.Connect("127.0.0.1", s.port));
}

TEST(Shutdown, SecondSignalQuitsAtOnce) {
  // The final snapshot cannot be written (its name is taken by a directory
  // made after start-up, past the loading), so the orderly shutdown fails
  // and the server keeps serving until the second signal.
  std::string data = MakeTempDir();
  // The save point makes the shutdown attempt a final snapshot; without one there would be nothing
  // to fail.
  ServerProcess s;
  ASSERT_TRUE(s.Start("SnapShotting:\n  Dir: \"" + data +
                      "\"\n  DbFileName: \"dump.rdb\"\n  Save:\n    - \"900 1\"\n"))
      << s.result.out << s.result.err;
  ASSERT_EQ(mkdir((data + "/dump.rdb").c_str(), 0755), 0);
  // A file inside makes the directory non-empty, so it cannot be removed by a plain rmdir either.
  WriteFile(data + "/dump.rdb/keep", "x");
  ASSERT_TRUE(s.Signal(SIGINT));
  // Wait for the failed shutdown so that the second signal finds it done.
  s.WaitForOutput("can't exit.");
  ASSERT_TRUE(Has(s.Stdout(), "Error trying to save the DB, can't exit.")) << s.Stdout();
  RespClient c;
  EXPECT_TRUE(c.Connect("127.0.0.1", s.port)) << "still serving";
  // The second signal differs from the first, so the server must count requests to stop and not
  // repeats of one signal.
  ASSERT_TRUE(s.Signal(SIGTERM));
  ASSERT_TRUE(s.Wait(10000));
  EXPECT_EQ(s.result.status, 0);
  EXPECT_TRUE(Has(s.result.out, "quick exit after user strong request exit\n")) << s.result.out;
  // The farewell line belongs to the orderly exit. Its absence separates the two paths, since both
  // end with status 0.
  EXPECT_FALSE(Has(s.result.out, "bye bye")) << s.result.out;
  std::string rm = "rm -rf '" + data + "'";
  EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
}  // namespace velk::test
