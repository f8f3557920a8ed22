// Failed allocations on the exporter's own threads: a request that meets
// one loses its connection and the worker serves on; a start-up that meets
// one starts again, its port released first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
  for (int i = 0; i < ms / 10 && NamedFailuresLeft() > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return NamedFailuresLeft() == 0;
}

bool Healthy(const std::string& answer) { return answer.find("\r\n\r\nok") != std::string::npos; }

TEST(ExporterOutOfMemory, WorkerClosesTheRequestItCannotAnswerAndServesOn) {
  Options o;
  o.VelkAddr = "dudod://127.0.0.1:" + std::to_string(test::FreePort());
  std::unique_ptr<Exporter> e;
  ASSERT_FALSE(NewVelkExporter(o, &e));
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

// Each allocation of opening the listener and starting the workers in
// turn: one that fails leaves the port free for the next start, or the
// listener serves.
TEST(ExporterOutOfMemory, ListenerThatCannotStartReleasesItsPort) {
  Options o;
  o.VelkAddr = "dudod://127.0.0.1:" + std::to_string(test::FreePort());
  std::unique_ptr<Exporter> e;
  ASSERT_FALSE(NewVelkExporter(o, &e));
  int released = 0;
  for (int skip = 0; skip < 12; skip++) {
    auto srv = NewHttpServer(e.get(), false, "", "", HTTP_MIN_OPEN);
    int port = test::FreePort();
    // A thread of its own name, so that no other thread meets the failure.
    std::string name = "listen-" + std::to_string(skip);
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
    for (int i = 0; i < 500 && *threw == 0 && !Healthy(test::HttpGet(port, "/health")); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (*threw == 1) {
      released++;
      int fd = test::Dial(port);
      EXPECT_LT(fd, 0) << "nothing listens after a failure after " << skip;
      if (fd >= 0) close(fd);
    } else {
      EXPECT_TRUE(Healthy(test::HttpGet(port, "/health"))) << skip;
    }
  }
  EXPECT_GT(released, 0);
  (void)e.release();  // the detached servers keep using it
}

// A start-up that fails deep in its set-up (building the exporter) starts
// again and serves.
TEST(ExporterOutOfMemory, StartUpTriesAgain) {
  auto cf = std::make_shared<conf::Conf>();
  cf->Bind = {"127.0.0.1"};
  cf->Port = test::FreePort();
  cf->ExporterBind = "127.0.0.1";
  cf->ExpoterPort = test::FreePort();
  cf->MetricsPath = "/metrics";
  conf::PublishConf(cf);
  FailOnThreadsNamed("exporter", 40, 1);
  std::thread(StartPrometheusExporterServer).detach();
  EXPECT_TRUE(FailuresMet());
  EXPECT_TRUE(Healthy(test::WaitHttp(static_cast<int>(cf->ExpoterPort), "/health")));
}

}  // namespace
}  // namespace velk::exporter
