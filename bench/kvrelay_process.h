// kvrelay started as a process of its own on loopback with a certificate made for the
// run (trusted through KV_P2P_RELAY_CA), as an operator's server would run; and the
// figures of a process read from /proc.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/src/fs.h"
#include "core/src/process.h"

extern char** environ;

namespace kv::bench {

// A number from /proc/PID/status ("VmRSS", "Threads"), or -1.
inline long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

struct Kvrelay {
  std::filesystem::path dir;
  pid_t pid = -1;
  std::string url;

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
    const std::string out = (dir / "out").string();
    std::vector<std::string> args = {KV_KVRELAY, "--listen", "127.0.0.1:0", "--cert", (dir / "cert.pem").string(),
                                     "--key", (dir / "key.pem").string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rv = posix_spawn(&pid, KV_KVRELAY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) return false;
    for (int i = 0; i < 500; ++i) {
      auto text = kv::fs::read_file(out);
      if (text && text->find('\n') != std::string::npos) {
        url = "https://127.0.0.1:" + text->substr(text->rfind(' ') + 1, text->size() - text->rfind(' ') - 2) + "/";
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Kvrelay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

}  // namespace kv::bench
