#pragma once
// The FUSE bridge `kelvarun-mount` (see bridge.cpp), as a function the program's `main`
// calls with the options it always runs with; tests build it with others.

#include <chrono>

namespace kv::mount::bridge {

// How the word between the bridge's foreground and its background fails.
enum class ReportFault {
  None,
  Die,         // the background ends before it reports
  Silent,      // the background closes its end without a word and goes on
  Garbled,     // the background sends another word and goes on
  Orphaned,    // the background reports only once the foreground is gone
  Unreadable,  // the foreground's read fails
  Unprinted,   // the foreground's output is closed before it prints
  Stalled,     // the foreground, once told, waits to be killed
};

struct Options {
  // How long a folder's listing waits for an answer before it is given up.
  std::chrono::milliseconds list_timeout{60'000};
  ReportFault report_fault = ReportFault::None;
};

// Runs the bridge for `kelvarun-mount PORT EXPORT FOLDER`; its exit status.
int run(int argc, char** argv, const Options& options);

}  // namespace kv::mount::bridge
