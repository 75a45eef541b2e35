#pragma once
// The forward passes of the two image-text networks (CLIP and SigLIP, the published
// architectures), in 32-bit floats on the CPU over weights read from a safetensors file.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/src/error.h"
#include "semantic/src/safetensors.h"
#include "semantic/src/shape.h"

namespace kv::semantic {

class Network {
 public:
  // Checks every tensor the shape needs (name, dtype, shape) and keeps the file mapped.
  static Result<std::unique_ptr<Network>> build(const Shape& shape,
                                                std::shared_ptr<const safetensors::File> weights);
  ~Network();

  // Projected text features, `rows` × dim. `ids` holds rows × width ids; `lengths[r]` is
  // the number of real (unpadded) ids of row r, whose last one is the end token.
  Result<std::vector<float>> text(const std::vector<uint32_t>& ids, size_t rows, size_t width,
                                  const std::vector<size_t>& lengths) const;
  // Projected image features, `count` × dim, from `count` planar pictures of
  // 3 × image_size × image_size values.
  std::vector<float> vision(const float* pixels, size_t count) const;

  const Shape& shape() const { return shape_; }

 private:
  std::vector<float> vision_rows(const float* pixels, size_t count) const;
  struct Impl;
  Network(Shape shape, std::unique_ptr<Impl> impl);
  Shape shape_;
  std::unique_ptr<Impl> impl_;
};

// How many threads one network call may use (0: every processor the computer has).
void set_max_threads(unsigned threads);
// Runs fn(0) .. fn(parts - 1) on the calling thread and the workers every network call
// shares, so that work split this way stays within the thread limit.
void together(size_t parts, const std::function<void(size_t)>& fn);
unsigned max_threads();
// Products of fewer multiply-adds than this run on the calling thread without the BLAS
// (tests lower it to reach the BLAS paths with small networks).
void set_small_product(uint64_t multiply_adds);

}  // namespace kv::semantic
