#pragma once
// Emptied stream buffers kept for reuse by all of an endpoint's streams, so steady
// streaming neither allocates nor faults in fresh pages for every chunk. Strand only.
//
// Trim rule: every kTrimEvery takes, the buffers that lay in the pool the whole time
// since the last trim (its low-water mark) were not needed, and are freed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::p2p {

class BufferPool {
 public:
  static constexpr size_t kBufferBytes = 16 << 10;
  static constexpr size_t kTrimEvery = 4096;

  // An empty buffer with room for at least `min_capacity` bytes.
  std::vector<uint8_t> take(size_t min_capacity = kBufferBytes) {
    std::vector<uint8_t> b;
    if (min_capacity <= kBufferBytes && !free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
      low_ = std::min(low_, free_.size());
    } else {
      b.reserve(std::max(min_capacity, kBufferBytes));
    }
    if (++takes_ % kTrimEvery == 0) {
      free_.resize(free_.size() - low_);
      free_.shrink_to_fit();
      low_ = free_.size();
    }
    return b;
  }

  void give(std::vector<uint8_t>&& b) {
    if (b.capacity() != kBufferBytes) return;  // odd sizes go back to the allocator
    b.clear();
    free_.push_back(std::move(b));
  }

  void clear() {
    free_ = {};
    low_ = 0;
  }

  size_t size() const { return free_.size(); }

 private:
  std::vector<std::vector<uint8_t>> free_;
  size_t low_ = 0;
  uint64_t takes_ = 0;
};

}  // namespace kv::p2p
