#pragma once
// Background priority for long passes over drives: the lowest CPU niceness and the
// idle I/O class for the calling thread.

#include "core/src/error.h"

namespace kv::platform {

// Puts the calling thread at nice 19 and in the idle I/O scheduling class.
Status enter_background();

// The calling thread's I/O priority class (ioprio_get): 1 realtime, 2 best effort,
// 3 idle, 0 none set.
int io_priority_class();

}  // namespace kv::platform
