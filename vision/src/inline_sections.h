#pragma once
// The recogniser's LSTM runs the gates of every time step as an OpenMP `parallel sections`
// region. With parallel regions held to one thread, libgomp still builds a team for each
// region and ends it with a futex wake system call: some 165,000 system calls for a page of
// text, a fifth of the recognition's CPU time. While an InlineSections lives on a thread and
// the runtime would give a region one thread anyway, that thread's `parallel sections`
// regions run their sections in order, inline, without a team; everywhere else the OpenMP
// runtime runs them as usual.

namespace kv::vision {

class InlineSections {
 public:
  InlineSections();
  ~InlineSections();
  InlineSections(const InlineSections&) = delete;
  InlineSections& operator=(const InlineSections&) = delete;
};

}  // namespace kv::vision
