#include "vision/src/inline_sections.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

// The OpenMP runtime's entry points for `parallel sections`, as the compiler calls them. The
// definitions below take the place of libgomp's for the whole program; each hands the call on
// to libgomp's own unless the calling thread runs the region inline.
extern "C" {
void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads, unsigned count, unsigned flags);
unsigned GOMP_sections_next();
void GOMP_sections_end_nowait();
int omp_get_active_level();
int omp_get_max_active_levels();
int omp_get_thread_limit();
}

namespace kv::vision {

namespace {

// Guards alive on this thread.
thread_local int inline_wanted = 0;

// The sections region this thread runs inline, if any. Its sections must not hold sections
// constructs of their own (the recogniser's do not).
struct Region {
  unsigned next = 0, count = 0;
  bool active = false;
};
thread_local Region region;

template <class F>
F runtime(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (!f) {
    std::fprintf(stderr, "kelvarun: the OpenMP runtime has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

// Whether the runtime would give a region started here one thread.
bool one_thread(unsigned num_threads) {
  return num_threads == 1 || omp_get_active_level() >= omp_get_max_active_levels() || omp_get_thread_limit() == 1;
}

}  // namespace

InlineSections::InlineSections() { ++inline_wanted; }
InlineSections::~InlineSections() { --inline_wanted; }

}  // namespace kv::vision

using kv::vision::Region;

extern "C" void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads, unsigned count,
                                       unsigned flags) {
  using Fn = void (*)(void (*)(void*), void*, unsigned, unsigned, unsigned);
  static const Fn real = kv::vision::runtime<Fn>("GOMP_parallel_sections");
  if (kv::vision::inline_wanted == 0 || !kv::vision::one_thread(num_threads)) {
    // A region inside this one that goes to the runtime must not see this one's sections.
    Region outer = std::exchange(kv::vision::region, Region{});
    real(fn, data, num_threads, count, flags);
    kv::vision::region = outer;
    return;
  }
  // The region's body asks for sections until it gets 0, then ends without waiting.
  Region outer = std::exchange(kv::vision::region, Region{.next = 1, .count = count, .active = true});
  fn(data);
  kv::vision::region = outer;
}

extern "C" unsigned GOMP_sections_next() {
  using Fn = unsigned (*)();
  static const Fn real = kv::vision::runtime<Fn>("GOMP_sections_next");
  Region& r = kv::vision::region;
  if (!r.active) return real();
  return r.next <= r.count ? r.next++ : 0;
}

extern "C" void GOMP_sections_end_nowait() {
  using Fn = void (*)();
  static const Fn real = kv::vision::runtime<Fn>("GOMP_sections_end_nowait");
  if (!kv::vision::region.active) real();
}
