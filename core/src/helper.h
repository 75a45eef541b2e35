#pragma once
// Helper processes: programs of ours that run the decoders of outside files apart from the
// main program, so that a file that crashes a decoder ends only its helper and a decoder
// that hangs can be killed. A helper talks over one end of a socket pair, which is its
// standard input and output. Messages go both ways as lists of words, little-endian:
//   count:u32 (len:u32 bytes)*
// A pool keeps a few idle helpers, so the decoders' libraries load once rather than per file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace kv::helper {

// One message of words.
std::string words(const std::vector<std::string>& w);
// Reads one message from `fd`, blocking; none at the end of input or on nonsense.
std::optional<std::vector<std::string>> read_words(int fd);
// Takes one whole message off the front of `buf`: none while it is incomplete, an error
// when the bytes make no sense.
Result<std::optional<std::vector<std::string>>> take_words(std::string& buf);
// Writes all of `bytes` to the socket `fd`; false when the other end has gone.
bool send_all(int fd, std::string_view bytes);

struct Process {
  pid_t pid = -1;
  int fd = -1;  // our end of its socket pair
};

// Waits a moment (one clock slice) for bytes from the helper and adds them to `buf`:
// false once the helper has gone or can't be read, true otherwise, bytes or none.
bool read_some(const Process& p, std::string& buf);

// Kills and reaps the helper and closes our end; `status` gets its wait status.
void discard(Process& p, int* status = nullptr);

// How long a process (0: this one) has waited for a processor while ready to run: the
// longest such wait of any one of its threads, from the scheduler's statistics. A helper
// started from a background thread runs at its low priority, and on a busy machine it can
// wait far longer for a processor than its work takes; deadlines leave that time out.
// Zero where the kernel keeps no such statistics or the process has gone.
std::chrono::nanoseconds cpu_wait(pid_t pid);

// How a helper that went away ended, from its wait status: "signal 11 (Segmentation
// fault)", "the helper stopped with status 3", or "the helper was killed" (by us).
std::string how_it_ended(int status);

// Where one of the program's private files (a helper, a library of its own) may be, in
// the order to try: beside `program`, in `dir` beside the program's own folder, the copy
// `built` with it (so a program run from its build tree takes what was built with it over
// an older one installed on the machine), then in `dir` under the install `prefix`.
std::vector<std::string> private_paths(const std::filesystem::path& program, std::string_view dir,
                                       std::string_view name, std::string_view built, std::string_view prefix);

class Pool {
 public:
  // `name` starts the pool's error texts ("the preview helper").
  Pool(std::string name, size_t max_idle) : name_(std::move(name)), max_idle_(max_idle) {}
  ~Pool() { clear(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle helper started as `argv` that took `request`, or a new one started as `argv`
  // (program path first) that took it.
  Result<Process> start(const std::vector<std::string>& argv, const std::string& request);
  // A helper that answered its request in full and waits for the next one.
  void give_back(const std::vector<std::string>& argv, Process p);
  // Ends every idle helper.
  void clear();

 private:
  struct Idle {
    std::vector<std::string> argv;
    Process process;
  };
  Result<Process> spawn(const std::vector<std::string>& argv);

  std::string name_;
  size_t max_idle_;
  std::mutex mu_;
  std::vector<Idle> idle_;
};

}  // namespace kv::helper
