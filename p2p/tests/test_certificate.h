#pragma once
// A certificate and key for relay servers on loopback, made by openssl for the test and
// trusted by this process's endpoints through KV_P2P_RELAY_CA.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/src/process.h"

namespace kv::p2p::test_support {

// Writes cert.pem and key.pem into `dir`; a failure fails the calling test.
inline void make_loopback_certificate(const std::filesystem::path& dir) {
  auto out = process::run({.program = "/usr/bin/openssl",
                           .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                    "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                                    "-days", "1", "-subj", "/CN=localhost", "-addext",
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                           .time_limit = std::chrono::seconds(20)});
  ASSERT_TRUE(out.ok() && out->success()) << (out.ok() ? out->err : out.error().to_string());
  ::setenv("KV_P2P_RELAY_CA", (dir / "cert.pem").c_str(), 1);
}

// A folder of the test's own holding the loopback certificate, trusted while it lasts.
class CertificateDir {
 public:
  explicit CertificateDir(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    make_loopback_certificate(dir_);
  }
  ~CertificateDir() {
    ::unsetenv("KV_P2P_RELAY_CA");
    std::filesystem::remove_all(dir_);
  }
  CertificateDir(const CertificateDir&) = delete;
  CertificateDir& operator=(const CertificateDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kv::p2p::test_support
