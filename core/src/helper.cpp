/*
 * Starts helper programs on one end of a socket pair, exchanges length-prefixed messages with them
 * and keeps idle ones for reuse. A caller gets a process with its request already sent, can gather
 * the answer by repeating read_some and take_words on one buffer, then gives the process back or
 * discards it. The pool's mutex guards just the list of idle helpers; sending, spawning and
 * killing happen outside it.
 */
#include "core/src/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/src/process.h"

extern char** environ;

namespace kv::helper {

namespace {

// Limits on what a reader accepts, checked before memory is set aside for a word, so a garbled
// length can't ask for gigabytes.
constexpr uint32_t kMaxWords = 100000;
constexpr uint32_t kMaxWord = 64u << 20;

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return v;
}

// A read may hand over fewer bytes than asked, so it goes on until `n` are there. Input that ends
// midway is a failure; an empty word succeeds without a read.
bool read_exact(int fd, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

std::optional<uint32_t> read32(int fd) {
  char b[4];
  if (!read_exact(fd, b, 4)) return std::nullopt;
  return get32(b);
}

}  // namespace

// {"ab"} becomes ten bytes: 1 as four bytes, 2 as four bytes, then the two letters.
std::string words(const std::vector<std::string>& w) {
  std::string s;
  put32(s, uint32_t(w.size()));
  for (const auto& one : w) {
    put32(s, uint32_t(one.size()));
    s.append(one);
  }
  return s;
}

std::optional<std::vector<std::string>> read_words(int fd) {
  auto count = read32(fd);
  if (!count || *count > kMaxWords) return std::nullopt;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < *count; ++i) {
    auto len = read32(fd);
    if (!len || *len > kMaxWord) return std::nullopt;
    std::string w(*len, '\0');
    if (!read_exact(fd, w.data(), w.size())) return std::nullopt;
    out.push_back(std::move(w));
  }
  return out;
}

// Parses from the front on each call and erases only once the whole message is there, so an
// incomplete one stays in `buf` untouched and the bytes of a following message are kept.
Result<std::optional<std::vector<std::string>>> take_words(std::string& buf) {
  using R = std::optional<std::vector<std::string>>;
  if (buf.size() < 4) return R();
  uint32_t count = get32(buf.data());
  if (count > kMaxWords) return Error("a helper sent a bad message");
  std::vector<std::string> out;
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (buf.size() - at < 4) return R();
    uint32_t len = get32(buf.data() + at);
    if (len > kMaxWord) return Error("a helper sent a bad message");
    at += 4;
    if (buf.size() - at < len) return R();
    out.push_back(buf.substr(at, len));
    at += len;
  }
  buf.erase(0, at);
  return R(std::move(out));
}

bool send_all(int fd, std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    // MSG_NOSIGNAL turns a closed other end into an error here rather than a SIGPIPE, which by
    // default ends the program.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// The kill comes first, or the wait could last as long as the helper runs. Resetting `p` makes a
// second call do nothing, where the old pid or descriptor number might by then belong to something
// else.
void discard(Process& p, int* status) {
  if (p.pid > 0) {
    ::kill(p.pid, SIGKILL);
    int st = 0;
    while (::waitpid(p.pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = st;
  }
  if (p.fd >= 0) ::close(p.fd);
  p = Process{};
}

std::chrono::nanoseconds cpu_wait(pid_t pid) {
  std::string tasks = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::chrono::nanoseconds longest{0};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    // "on-cpu-ns run-delay-ns timeslices"
    int fd = ::open((it->path() / "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[96];
    ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = 0;
    unsigned long long ran = 0, waited = 0;
    if (std::sscanf(text, "%llu %llu", &ran, &waited) == 2)
      longest = std::max(longest, std::chrono::nanoseconds(static_cast<int64_t>(waited)));
  }
  return longest;
}

bool read_some(const Process& p, std::string& buf) {
  pollfd want{p.fd, POLLIN, 0};
  // A short wait, so that callers read their clock and their time limit between reads.
  constexpr int kReadSliceMs = 10;
  int ready = ::poll(&want, 1, kReadSliceMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char chunk[1 << 16];
  ssize_t n = ::read(p.fd, chunk, sizeof chunk);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  // A closed socket also counts as ready and then reads as zero bytes, which is how the helper's
  // end shows.
  if (n == 0) return false;
  buf.append(chunk, size_t(n));
  return true;
}

std::vector<std::string> private_paths(const std::filesystem::path& program, std::string_view dir,
                                       std::string_view name, std::string_view built, std::string_view prefix) {
  std::vector<std::string> out;
  if (!program.empty()) {
    std::filesystem::path own = program.parent_path();
    // For the program /opt/x/bin/tool, dir "lib" and name "h" these two are /opt/x/bin/h and
    // /opt/x/lib/h.
    out.push_back((own / name).string());
    out.push_back((own / ".." / dir / name).lexically_normal().string());
  }
  out.emplace_back(built);
  out.push_back((std::filesystem::path(prefix) / dir / name).string());
  return out;
}

std::string how_it_ended(int status) {
  // SIGKILL is left to the last line, since discard sends it itself.
  if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status)) return "the helper stopped with status " + std::to_string(WEXITSTATUS(status));
  return "the helper was killed";
}

Result<Process> Pool::spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Error(name_ + " isn't installed");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Error::from_errno(errno, "couldn't start " + name_);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The two copies stay open in the new program; the originals carry SOCK_CLOEXEC and close when
  // it starts.
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  process::close_other_descriptors(fa);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return Error::from_errno(rc, "couldn't start " + name_);
  }
  return Process{pid, sv[0]};
}

// Each failed send drops an idle helper that has gone and looks again. Once none with the same
// `argv` is left a new one is spawned, and a failure of that one is final.
Result<Process> Pool::start(const std::vector<std::string>& argv, const std::string& request) {
  for (;;) {
    Process p;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.end();
      for (auto i = idle_.begin(); i != idle_.end(); ++i) {
        if (i->argv == argv) it = i;
      }
      if (it == idle_.end()) break;
      p = it->process;
      // Taken out of the list before the lock is released, so no other thread can get the same
      // helper.
      idle_.erase(it);
    }
    if (send_all(p.fd, request)) return p;
    discard(p);
  }
  KV_TRY(Process p, spawn(argv));
  if (!send_all(p.fd, request)) {
    discard(p);
    return Error("couldn't start " + name_);
  }
  return p;
}

void Pool::give_back(const std::vector<std::string>& argv, Process p) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(Idle{argv, p});
      return;
    }
  }
  // Done after the lock is released, because it waits for the helper to end and would hold up
  // other threads.
  discard(p);
}

void Pool::clear() {
  std::vector<Idle> all;
  {
    std::lock_guard lock(mu_);
    all.swap(idle_);
  }
  for (auto& i : all) discard(i.process);
}

}  // namespace kv::helper
