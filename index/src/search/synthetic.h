#pragma once
// Synthetic index contents for benchmarks and size tests: drives, folders and files
// with realistic names, kinds, sizes, dates, media facts, tags and vectors.

#include <cstdint>
#include <string>

#include "core/src/error.h"
#include "index/src/index.h"

namespace kv::index::synthetic {

struct Options {
  uint64_t files = 1000;
  uint32_t drives = 1;
  uint32_t dim = 512;        // vector length; 0 writes no vectors
  std::string model = "synthetic-v1";
  uint64_t seed = 1;
};

struct Report {
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t vectors = 0;
};

// Adds the contents to the index (drives named "Drive 1" ... "Drive D").
Result<Report> generate(Index& index, const Options& options);

// The file path (inside its drive) of the synthetic file number `n`: the same for a
// given seed in every run, so that other tools can build their own list of it.
std::string path_of(uint64_t n, uint64_t seed);

}  // namespace kv::index::synthetic
