#pragma once
// Counts the bytes that operator new hands out and the most held at once since a
// mark, so a test can check the peak memory of a piece of work with or without
// AddressSanitizer. Exactly one file of a test program includes this header with
// KV_HEAP_METER_DEFINE set; that file replaces the global operator new and delete.

#include <cstddef>

namespace kv::testing {

// Bytes held now.
size_t heap_in_use();
// Starts a new peak at the bytes held now, and returns them.
size_t heap_mark();
// The most bytes held at once since the last mark.
size_t heap_peak();

}  // namespace kv::testing

#ifdef KV_HEAP_METER_DEFINE
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kv::testing {
namespace {
std::atomic<size_t> g_in_use{0};
std::atomic<size_t> g_peak{0};

void* counted(void* p) {
  if (!p) return p;
  size_t now = g_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  g_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void* allocate(size_t n, size_t align, bool may_throw) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n ? n : 1);
  if (!p && may_throw) throw std::bad_alloc();
  return counted(p);
}
}  // namespace

size_t heap_in_use() { return g_in_use.load(); }
size_t heap_mark() {
  size_t now = g_in_use.load();
  g_peak.store(now);
  return now;
}
size_t heap_peak() { return g_peak.load(); }

}  // namespace kv::testing

void* operator new(size_t n) { return kv::testing::allocate(n, 0, true); }
void* operator new[](size_t n) { return kv::testing::allocate(n, 0, true); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return kv::testing::allocate(n, 0, false); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return kv::testing::allocate(n, 0, false); }
void* operator new(size_t n, std::align_val_t a) { return kv::testing::allocate(n, size_t(a), true); }
void* operator new[](size_t n, std::align_val_t a) { return kv::testing::allocate(n, size_t(a), true); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return kv::testing::allocate(n, size_t(a), false);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return kv::testing::allocate(n, size_t(a), false);
}
void operator delete(void* p) noexcept { kv::testing::release(p); }
void operator delete[](void* p) noexcept { kv::testing::release(p); }
void operator delete(void* p, size_t) noexcept { kv::testing::release(p); }
void operator delete[](void* p, size_t) noexcept { kv::testing::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { kv::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { kv::testing::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { kv::testing::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { kv::testing::release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { kv::testing::release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { kv::testing::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { kv::testing::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { kv::testing::release(p); }
#endif
