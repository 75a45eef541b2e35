// kvrelay started as a process of its own on loopback with a certificate made for the
// run (trusted through KV_P2P_RELAY_CA), as an operator's server would run.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/src/process.h"
#include "p2p/tests/kvrelay_process.h"

namespace kv::bench {

using kv::p2p::test_support::open_files;
using kv::p2p::test_support::proc_status;

struct Kvrelay {
  std::filesystem::path dir;
  pid_t pid = -1;
  std::string url;
  kv::p2p::test_support::KvrelayProcess process;

  // Starts kvrelay with `options` beyond where it listens and its certificate.
  bool start(const std::string& name, const std::vector<std::string>& options) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto made = kv::process::run({.program = "/usr/bin/openssl",
                                  .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                           "-nodes", "-keyout", (dir / "key.pem").string(), "-out",
                                           (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=localhost",
                                           "-addext", "subjectAltName=IP:127.0.0.1"},
                                  .time_limit = std::chrono::seconds(20)});
    if (!made.ok() || !made->success()) return false;
    ::setenv("KV_P2P_RELAY_CA", (dir / "cert.pem").c_str(), 1);
    if (!process.start(KV_KVRELAY, dir, options)) return false;
    pid = process.pid;
    url = process.url();
    return true;
  }
  ~Kvrelay() {
    process.stop();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace kv::bench
