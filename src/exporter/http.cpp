// Exporter start-up: the target, the HTTP or HTTPS listener and its routes.
#include <httplib.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "conf/conf.h"
#include "conf/config.h"
#include "exporter/exporter.h"
#include "exporter/http.h"
#include "log/log.h"
#include "util/util.h"

namespace velk::exporter {

namespace {

struct KeyPairPaths {
  std::string cert;
  std::string key;
};

// Loads the pair on every handshake, so a replaced certificate is served
// from the next handshake on; a failed load fails that handshake.
int certCallback(SSL* ssl, void* arg) {
  const auto* p = static_cast<const KeyPairPaths*>(arg);
  log::Debugf("Load key pair: %s %s", p->cert.c_str(), p->key.c_str());
  if (SSL_use_certificate_chain_file(ssl, p->cert.c_str()) != 1) return 0;
  if (SSL_use_PrivateKey_file(ssl, p->key.c_str(), SSL_FILETYPE_PEM) != 1) return 0;
  return SSL_check_private_key(ssl) == 1 ? 1 : 0;
}

int tlsVersion(const std::string& text) {
  if (text == "TLS1.0") return TLS1_VERSION;
  if (text == "TLS1.1") return TLS1_1_VERSION;
  if (text == "TLS1.2") return TLS1_2_VERSION;
  if (text == "TLS1.3") return TLS1_3_VERSION;
  return -1;
}

void route(Exporter* e, const httplib::Request& req, httplib::Response& res) {
  HttpAnswer a = ServeHTTP(e, req.path);
  res.status = a.status;
  res.set_content(a.body, a.contentType.c_str());
}

void setLimits(httplib::Server* srv) {
  // Slow or idle clients must not pin threads of the database process.
  srv->set_read_timeout(HTTP_IO_TIMEOUT_SEC, 0);
  srv->set_write_timeout(HTTP_IO_TIMEOUT_SEC, 0);
  srv->set_keep_alive_timeout(HTTP_IDLE_TIMEOUT_SEC);
  srv->set_keep_alive_max_count(HTTP_KEEPALIVE_MAX);
  srv->new_task_queue = [] { return new httplib::ThreadPool(HTTP_MAX_CONNS); };
}

}  // namespace

util::Error CheckServerTLS(const std::string& certFile, const std::string& keyFile,
                           const std::string& minVersion) {
  log::Debugf("Load key pair: %s %s", certFile.c_str(), keyFile.c_str());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1;
  SSL_CTX_free(ctx);
  if (!ok) return util::MakeError("tls: failed to load key pair " + certFile + " " + keyFile);
  if (tlsVersion(minVersion) < 0)
    return util::MakeError("configured minimum TLS version unknown: '" + minVersion + "'");
  return {};
}

std::unique_ptr<httplib::Server> NewHttpServer(Exporter* e, bool https, const std::string& certFile,
                                               const std::string& keyFile) {
  std::unique_ptr<httplib::Server> srv;
  if (https) {
    auto* paths = new KeyPairPaths{certFile, keyFile};  // lives as long as the listener
    srv = std::make_unique<httplib::SSLServer>([paths](SSL_CTX& ctx) {
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      SSL_CTX_set_cert_cb(&ctx, certCallback, paths);
      return true;
    });
  } else {
    srv = std::make_unique<httplib::Server>();
  }
  setLimits(srv.get());
  auto handler = [e](const httplib::Request& req, httplib::Response& res) { route(e, req, res); };
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  return srv;
}

void StartPrometheusExporterServer() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const conf::Config cfg = conf::GetConfig();
  auto gc = conf::GetConf();
  std::string scheme = "dudod://";
  int64_t port = cfg.network.Port;
  std::shared_ptr<util::TlsConfig> tls;
  if (port == 0) {
    util::Error err;
    tls = util::CreateTlsConfig4Client(gc->SSLTlsClientCertFile, gc->SSLTlsClientKeyFile, gc->SSLTlsCaCertFile,
                                       gc->SSLTlsCaCertDir, "yes", &err);
    if (!tls) log::Errorf("prometheus matrics cannot create tls config: %s\n", err.Text().c_str());
    scheme = "dudods://";
    port = cfg.ssl.Port;
  }
  std::string host = cfg.network.Bind.empty() ? "" : cfg.network.Bind[0];
  std::string target = scheme + host + ":" + std::to_string(port);
  log::Info("VELK Metrics Exporter");
  static Registry registry;
  Options o;
  o.VelkAddr = target;
  o.Password = cfg.security.RequirePass;
  o.Namespace = cfg.exporter.NameSpace;
  o.MetricsPath = cfg.exporter.MetricsPath;
  o.Registry = &registry;
  o.ConnectionTimeoutsMs = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.exporter.ConnectionTimeout).count();
  o.TlsConfig = tls;
  o.IsTlsConnection = cfg.network.Port == 0;
  o.ExportClientList = cfg.exporter.ExportClientList;
  o.ConfigCommandName = "CONFIG";
  o.CheckKeysBatchSize = 1000;
  o.CheckStreams = cfg.exporter.CheckStreams;
  std::unique_ptr<Exporter> exp;
  if (util::Error err = NewVelkExporter(o, &exp)) log::Fatal(err.Text());
  std::string listen = cfg.exporter.Bind;
  int listenPort = static_cast<int>(cfg.exporter.Port);
  std::string addr = listen + ":" + std::to_string(listenPort);
  std::string certFile, keyFile;
  if (cfg.exporter.EnableHTTPS) {
    certFile = cfg.exporter.CertPath + "/server.pem";
    keyFile = cfg.exporter.CertPath + "/server.key";
    if (!util::PathExists(certFile)) log::Fatalf("err tls certification file no exist: %s ", certFile.c_str());
    if (!util::PathExists(keyFile)) log::Fatalf("err tls certification key file no exist: %s ", keyFile.c_str());
    if (util::Error err = CheckServerTLS(certFile, keyFile, "TLS1.2")) log::Fatal(err.Text());
  }
  log::Infof("Providing prometheus metrics at %s", addr.c_str());
  auto srv = NewHttpServer(exp.release(), cfg.exporter.EnableHTTPS, certFile, keyFile);
  if (!srv->listen(listen.c_str(), listenPort))
    log::Fatal("listen tcp " + addr + ": bind: address already in use or not available");
  log::Fatal("http: Server closed");
}

}  // namespace velk::exporter
