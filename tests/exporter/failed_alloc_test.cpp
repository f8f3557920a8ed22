// Failed allocations on the exporter's own threads: a request that meets
// one loses its connection and the worker serves on; a start-up that meets
// one starts again, its port released first.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "conf/conf.h"
#include "exporter/exporter.h"
#include "exporter/http.h"
#include "support/failed_alloc.h"
#include "support/failed_alloc_new.h"
#include "support/http.h"
#include "support/server.h"
#include "util/util.h"

namespace velk::exporter {
namespace {

using velk::testing::FailOnThreadsNamed;
using velk::testing::NamedFailuresLeft;

// Waits until the armed failures were all met; false after `ms`.
bool FailuresMet(int ms = 20000) {
  return test::Eventually([] { return NamedFailuresLeft() == 0; }, ms, 10);
}

bool Healthy(const std::string& answer) { return answer.find("\r\n\r\nok") != std::string::npos; }

TEST(ExporterOutOfMemory, WorkerClosesTheRequestItCannotAnswerAndServesOn) {
  Options o;
  o.VelkAddr = "dudod://127.0.0.1:" + std::to_string(test::FreePort());
  std::unique_ptr<Exporter> e;
  ASSERT_TRUE(NewVelkExporter(o, &e).ok());
  auto srv = NewHttpServer(e.get(), false, "", "", HTTP_MIN_OPEN);
  int port = test::FreePort();
  // Serves for the rest of the test program.
  std::thread([srv, port] { ListenAndServe(srv, "127.0.0.1", port); }).detach();
  ASSERT_TRUE(Healthy(test::WaitHttp(port, "/health")));
  // Each allocation of an answer in turn; the request that meets the
  // failure gets no answer, the next one does.
  int closed = 0;
  for (int skip = 0; skip < 40; skip++) {
    FailOnThreadsNamed("exporter-http", skip, 1);
    std::string first = test::HttpGet(port, "/health");
    bool met = NamedFailuresLeft() == 0;
    FailOnThreadsNamed("exporter-http", 0, 0);
    if (met && !Healthy(first)) closed++;
    EXPECT_TRUE(Healthy(test::HttpGet(port, "/health"))) << "failure after " << skip;
  }
  EXPECT_GT(closed, 0);
  (void)e.release();  // the detached server keeps using it
}

// Two waiting connections whose requests are in before one round of the
// accept task looks: each allocation of that round in turn fails. The
// connection whose input cannot be held is closed, the others are
// answered, and the task serves on.
TEST(ExporterOutOfMemory, AcceptTaskClosesTheConnectionWhoseInputItCannotHold) {
  using velk::testing::HeldNow;
  using velk::testing::HoldOnThreadsNamed;
  using velk::testing::ReleaseHeld;
  Options o;
  o.VelkAddr = "dudod://127.0.0.1:" + std::to_string(test::FreePort());
  std::unique_ptr<Exporter> e;
  ASSERT_TRUE(NewVelkExporter(o, &e).ok());
  auto srv = NewHttpServer(e.get(), false, "", "", HTTP_MAX_OPEN);
  int port = test::FreePort();
  static const char kName[] = "accept-input";
  // Serves for the rest of the test program.
  std::thread([srv, port] {
    util::NameThread(kName);
    ListenAndServe(srv, "127.0.0.1", port);
  }).detach();
  ASSERT_TRUE(Healthy(test::WaitHttp(port, "/health")));
  const std::string req = "GET /health HTTP/1.0\r\nHost: localhost\r\n\r\n";
  int closed = 0;
  for (int skip = 0; skip < 16; skip++) {
    // The task waits in an allocation (accepting the first connection)
    // while the second connects and both send their request.
    HoldOnThreadsNamed(kName);
    int a = test::Dial(port);
    ASSERT_GE(a, 0);
    ASSERT_TRUE(test::Eventually([] { return HeldNow(); }, 2000, 1));
    int b = test::Dial(port);
    ASSERT_GE(b, 0);
    ASSERT_EQ(send(a, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    ASSERT_EQ(send(b, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    FailOnThreadsNamed(kName, skip, 1);
    ReleaseHeld();
    std::string first = test::ReadToClose(a), second = test::ReadToClose(b);
    FailOnThreadsNamed(kName, 0, 0);
    closed += !Healthy(first) + !Healthy(second);
    EXPECT_TRUE(Healthy(test::HttpGet(port, "/health"))) << "failure after " << skip;
  }
  EXPECT_GT(closed, 0);
  (void)e.release();  // the detached server keeps using it
}

// Each allocation of opening the listener and starting the workers in
// turn: one that fails leaves the port free for the next start, and no
// worker behind, or the listener serves.
TEST(ExporterOutOfMemory, ListenerThatCannotStartReleasesItsPort) {
  Options o;
  o.VelkAddr = "dudod://127.0.0.1:" + std::to_string(test::FreePort());
  std::unique_ptr<Exporter> e;
  ASSERT_TRUE(NewVelkExporter(o, &e).ok());
  int released = 0;
  // Past the workers, to the listener's own state.
  for (int skip = 0; skip < 20; skip++) {
    auto srv = NewHttpServer(e.get(), false, "", "", HTTP_MIN_OPEN);
    int port = test::FreePort();
    // A thread of its own name, so that no other thread meets the failure.
    std::string name = "listen-" + std::to_string(skip);
    int workers = test::ThreadsNamed("exporter-http");
    auto threw = std::make_shared<std::atomic<int>>(0);
    FailOnThreadsNamed(name.c_str(), skip, 1);
    std::thread([srv, port, name, threw] {
      util::NameThread(name.c_str());
      try {
        ListenAndServe(srv, "127.0.0.1", port);
      } catch (const std::bad_alloc&) {
        *threw = 1;
      }
      if (!*threw) *threw = 2;
    }).detach();
    srv.reset();
    EXPECT_TRUE(FailuresMet()) << skip;
    test::Eventually([&] { return *threw != 0 || Healthy(test::HttpGet(port, "/health")); }, 5000, 10);
    if (*threw == 1) {
      released++;
      int fd = test::Dial(port);
      EXPECT_LT(fd, 0) << "nothing listens after a failure after " << skip;
      if (fd >= 0) close(fd);
      EXPECT_EQ(test::ThreadsNamed("exporter-http"), workers) << "workers left behind by a failure after " << skip;
    } else {
      EXPECT_TRUE(Healthy(test::HttpGet(port, "/health"))) << skip;
    }
  }
  EXPECT_GT(released, 0);
  (void)e.release();  // the detached servers keep using it
}

// Settings of an exporter on free loopback ports, published.
std::shared_ptr<conf::Conf> publishExporterConf() {
  auto cf = std::make_shared<conf::Conf>();
  cf->Bind = {"127.0.0.1"};
  cf->Port = test::FreePort();
  cf->ExporterBind = "127.0.0.1";
  cf->ExpoterPort = test::FreePort();
  cf->MetricsPath = "/metrics";
  conf::PublishConf(cf);
  return cf;
}

// A start-up that fails deep in its set-up (building the exporter) starts
// again and serves.
TEST(ExporterOutOfMemory, StartUpTriesAgain) {
  std::shared_ptr<conf::Conf> cf = publishExporterConf();
  FailOnThreadsNamed("exporter", 40, 1);
  static util::SideService status("metrics exporter");
  std::thread(StartPrometheusExporterServer, std::ref(status)).detach();
  EXPECT_TRUE(FailuresMet());
  EXPECT_TRUE(Healthy(test::WaitHttp(static_cast<int>(cf->ExpoterPort), "/health")));
}

// Serving that stops once it listened (its listener fails) starts again on
// the same port; the process serves on.
TEST(ExporterStartUp, ServesAgainWhenServingStops) {
  std::shared_ptr<conf::Conf> cf = publishExporterConf();
  int port = static_cast<int>(cf->ExpoterPort);
  static util::SideService status("metrics exporter");
  std::thread(StartPrometheusExporterServer, std::ref(status)).detach();
  ASSERT_TRUE(Healthy(test::WaitHttp(port, "/health")));
  int lfd = test::ListenerOn(port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(shutdown(lfd, SHUT_RDWR), 0);
  EXPECT_TRUE(Healthy(test::WaitHttp(port, "/health")));
}

}  // namespace
}  // namespace velk::exporter
