// A real HTTPS server on 127.0.0.1 for tests, with a throwaway self-signed certificate made on the spot
// (cpp-httplib over OpenSSL). Clients trust it through DownloadOptions::caPem; verification stays on.
#pragma once

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/sync.h"
#include "tarnbus/internal/tarnsensors/download.h"

namespace tarn::tarnbus::tarnsensors::testsupport {

// A self-signed certificate for 127.0.0.1 (P-256), valid for an hour.
struct Certificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string pem;
};

inline Certificate MakeCertificate(const char* cn) {
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_alt_name, "IP:127.0.0.1"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, c.key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  c.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return c;
}

class HttpsServer {
 public:
  // Binds a port on 127.0.0.1; Start() serves once the routes are registered on Server().
  HttpsServer() : cert_(MakeCertificate("127.0.0.1")), server_(cert_.cert.get(), cert_.key.get()) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~HttpsServer() {
    release_.Fire();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  // Everything the routes use must be ready before: the server's threads start here.
  void Start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  httplib::SSLServer& Server() { return server_; }
  std::string Base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  DownloadOptions Options() const {
    DownloadOptions o;
    o.server = Base();
    o.caPem = cert_.pem;
    o.timeout = std::chrono::seconds(5);
    return o;
  }
  const std::string& CertificatePem() const { return cert_.pem; }
  // Fired when the test ends: slow handlers stop waiting.
  const Signal& Released() const { return release_; }

 private:
  Certificate cert_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  Signal release_;
};

}  // namespace tarn::tarnbus::tarnsensors::testsupport
