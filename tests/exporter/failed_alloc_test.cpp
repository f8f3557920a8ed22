// Failed allocations on the exporter's own threads: a request that meets
// one loses its connection and the worker serves on; a start-up that meets
// one starts again, its port released first.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "conf/conf.h"
#include "exporter/exporter.h"
#include "exporter/http.h"
#include "support/failed_alloc.h"
#include "support/failed_alloc_new.h"
#include "support/http.h"
#include "support/server.h"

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

TEST(ExporterOutOfMemory, StartUpTriesAgainOnItsOwnPort) {
  // The start-up's allocations at a few depths: settings, the exporter, the
  // listener once its port is held.
  struct Case {
    const char* thread;
    int skip;
  } cases[] = {{"exporter", 0}, {"exporter", 40}, {"exporter-accept", 0}, {"exporter-accept", 1}};
  for (const Case& c : cases) {
    auto cf = std::make_shared<conf::Conf>();
    cf->Bind = {"127.0.0.1"};
    cf->Port = test::FreePort();
    cf->ExporterBind = "127.0.0.1";
    cf->ExpoterPort = test::FreePort();
    cf->MetricsPath = "/metrics";
    conf::PublishConf(cf);
    FailOnThreadsNamed(c.thread, c.skip, 1);
    std::thread(StartPrometheusExporterServer).detach();
    EXPECT_TRUE(FailuresMet()) << c.thread << " " << c.skip;
    EXPECT_TRUE(Healthy(test::WaitHttp(static_cast<int>(cf->ExpoterPort), "/health")))
        << c.thread << " " << c.skip;
    FailOnThreadsNamed(c.thread, 0, 0);
  }
}

}  // namespace
}  // namespace velk::exporter
