#pragma once
// kvrelay run as a process of its own on loopback, as an operator's server runs, and
// what /proc says of it; for the tests and benchmarks that take it to its limits.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/fs.h"
#include "core/src/process.h"

extern char** environ;

namespace kv::p2p::test_support {

// A number from /proc/PID/status ("VmRSS", "Threads"), or -1.
inline long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// How many descriptors the process holds open.
inline size_t open_files(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The TasksMax= of a systemd unit file, or 0.
inline long unit_tasks_max(const std::filesystem::path& unit) {
  auto text = kv::fs::read_file(unit);
  if (!text) return 0;
  const auto at = text->find("\nTasksMax=");
  return at == std::string::npos ? 0 : std::atol(text->c_str() + at + 10);
}

// A process group of the kernel's task counter (a "pids" control group) that holds one
// process under a task limit, as systemd's TasksMax does for a service. Where the machine
// doesn't let this process make one, place() is false and nothing is changed.
class TaskLimit {
 public:
  TaskLimit() = default;
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;
  // Removed once the processes in it have ended.
  ~TaskLimit() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  bool place(pid_t pid, long max_tasks) {
    const std::string name = "kv-task-limit-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      if (!std::filesystem::exists(std::filesystem::path(root) / "cgroup.procs")) continue;
      const std::string dir = std::string(root) + "/" + name;
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      dir_ = dir;
      if (write(dir + "/pids.max", std::to_string(max_tasks)) && write(dir + "/cgroup.procs", std::to_string(pid))) {
        return true;
      }
      ::rmdir(dir.c_str());
      dir_.clear();
    }
    return false;
  }
  // How many times a new task was refused for the limit.
  long refused() const {
    std::ifstream in(dir_ + "/pids.events");
    std::string word;
    long n = 0;
    while (in >> word >> n) {
      if (word == "max") return n;
    }
    return 0;
  }

 private:
  static bool write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
    f.flush();
    return static_cast<bool>(f);
  }
  std::string dir_;
};

// A network namespace of its own whose loopback also answers for a whole IPv6 /48
// (2001:db8:1::/48), so that connections may come from as many /64s of it as a test
// likes. Made with ip(8) as root; where it can't be, made() is false.
class Ipv6Namespace {
 public:
  static constexpr const char* kBlock = "2001:db8:1::";
  Ipv6Namespace() : name_("kvv6-" + std::to_string(::getpid())) {
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", name_},
        {"-n", name_, "link", "set", "lo", "up"},
        {"-n", name_, "-6", "route", "add", "local", "2001:db8:1::/48", "dev", "lo"},
        {"netns", "exec", name_, "sysctl", "-q", "-w", "net.ipv6.ip_nonlocal_bind=1"},
    };
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/sbin/ip")) return;
    for (const auto& args : steps) {
      auto out = kv::process::run({.program = "/usr/sbin/ip", .args = args});
      if (!out.ok() || !out->success()) return;
      added_ = true;
    }
    made_ = true;
  }
  ~Ipv6Namespace() {
    if (added_) (void)kv::process::run({.program = "/usr/sbin/ip", .args = {"netns", "del", name_}});
  }
  Ipv6Namespace(const Ipv6Namespace&) = delete;
  Ipv6Namespace& operator=(const Ipv6Namespace&) = delete;

  bool made() const { return made_; }
  // What runs a program inside.
  std::vector<std::string> prefix() const { return {"/usr/sbin/ip", "netns", "exec", name_}; }
  // Runs `f` on a thread inside the namespace: the sockets it makes belong there, and may
  // then be used from any thread.
  void inside(const std::function<void()>& f) const {
    std::thread t([&] {
      const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) f();
      if (ns >= 0) ::close(ns);
    });
    t.join();
  }

 private:
  std::string name_;
  bool added_ = false;
  bool made_ = false;
};

struct KvrelayProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  std::filesystem::path out, err;

  KvrelayProcess() = default;
  KvrelayProcess(const KvrelayProcess&) = delete;
  KvrelayProcess& operator=(const KvrelayProcess&) = delete;
  ~KvrelayProcess() { stop(); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

  // Starts `program` on 127.0.0.1 (or `listen`) with dir/cert.pem and dir/key.pem and
  // `options`, run through `prefix` when one is given (a namespace's); what it prints goes
  // to dir/out and dir/err. False unless it says where it listens within 10 s.
  bool start(const std::string& program, const std::filesystem::path& dir, const std::vector<std::string>& options = {},
             const std::string& listen = "127.0.0.1:0", std::vector<std::string> prefix = {}) {
    out = dir / "out";
    err = dir / "err";
    std::vector<std::string> args = std::move(prefix);
    for (std::string a : {program, std::string("--listen"), listen, std::string("--cert"), (dir / "cert.pem").string(),
                          std::string("--key"), (dir / "key.pem").string()}) {
      args.push_back(std::move(a));
    }
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rv = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rv != 0) {
      pid = -1;
      return false;
    }
    // It says "... listening on 127.0.0.1 PORT" once it listens.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      auto text = kv::fs::read_file(out);
      if (text && text->find('\n') != std::string::npos) {
        port = static_cast<uint16_t>(std::atoi(text->c_str() + text->rfind(' ') + 1));
        return port != 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Its counters (connections, endpoints, records, frames, handshakes, signature_checks,
  // dropped), as it prints them when asked; none when it doesn't answer within 10 s.
  std::map<std::string, long> counters() const {
    auto lines = [&] {
      auto text = kv::fs::read_file(out);
      return text ? std::count(text->begin(), text->end(), '\n') : 0;
    };
    const auto before = lines();
    std::map<std::string, long> got;
    if (pid <= 0 || ::kill(pid, SIGUSR1) != 0) return got;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      if (lines() > before) {
        auto text = kv::fs::read_file(out);
        const auto end = text->rfind('\n');
        const auto start = text->rfind('\n', end - 1) + 1;
        auto j = nlohmann::json::parse(text->substr(start, end - start), nullptr, false);
        if (j.is_object()) {
          for (auto& [k, v] : j.items()) got[k] = v.get<long>();
        }
        return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
  }

  // Whether it is still running (not ended, not a zombie).
  bool running() const {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

}  // namespace kv::p2p::test_support
