/*
 * Builds a checkpoint file for tests in two steps: layout() turns a Shape into an ordered list of
 * tensor specs, and write_weights() turns such a list into a header followed by the data. The
 * order of the list fixes both the offsets in the header and the sequence of the data, so the two
 * loops over it must agree on every tensor's size. The same specs and seed give the same bytes.
 */
#pragma once
// Test helper: writes random weights of a network shape in the published tensor layout
// (the names, shapes and extra int64 buffers of the published checkpoints) as safetensors.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "semantic/src/shape.h"

namespace kv::semantic::testing {

// An empty shape means a scalar, one element. Floating-point tensors take values around offset;
// I64 tensors ignore scale and offset and count 0, 1, 2 and so on.
struct TensorSpec {
  std::string name;
  std::vector<uint64_t> shape;
  std::string dtype;  // "F32", "F16", "BF16" or "I64"
  float scale = 0.05f;
  float offset = 0;
};

// The dtype applies to the tensors that go through add(). Position ids stay I64 and the logit
// values F32, which is why those are pushed directly.
inline std::vector<TensorSpec> layout(const Shape& s, const std::string& dtype) {
  std::vector<TensorSpec> t;
  auto add = [&](std::string name, std::vector<uint64_t> shape, float scale = 0.05f, float offset = 0) {
    t.push_back({std::move(name), std::move(shape), dtype, scale, offset});
  };
  // Weights lie around 1 (0.95 to 1.05) and biases around 0, so a normalisation layer stays close
  // to leaving its scale alone.
  auto norm = [&](const std::string& name, uint64_t n) {
    add(name + ".weight", {n}, 0.05f, 1.0f);
    add(name + ".bias", {n});
  };
  auto tower = [&](const std::string& p, const Tower& w) {
    for (uint32_t i = 0; i < w.layers; ++i) {
      std::string l = p + ".encoder.layers." + std::to_string(i);
      for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        add(l + ".self_attn." + proj + ".weight", {w.width, w.width});
        add(l + ".self_attn." + proj + ".bias", {w.width});
      }
      norm(l + ".layer_norm1", w.width);
      norm(l + ".layer_norm2", w.width);
      // Weight shapes put the output size first: fc1 goes from width to mlp, fc2 back again.
      add(l + ".mlp.fc1.weight", {w.mlp, w.width});
      add(l + ".mlp.fc1.bias", {w.mlp});
      add(l + ".mlp.fc2.weight", {w.width, w.mlp});
      add(l + ".mlp.fc2.bias", {w.width});
    }
  };
  const uint64_t tw = s.text.width, vw = s.vision.width;
  add("text_model.embeddings.token_embedding.weight", {s.vocab, tw}, 0.5f);
  add("text_model.embeddings.position_embedding.weight", {s.positions, tw}, 0.5f);
  t.push_back({"text_model.embeddings.position_ids", {1, s.positions}, "I64"});
  tower("text_model", s.text);
  norm("text_model.final_layer_norm", tw);
  add("vision_model.embeddings.patch_embedding.weight", {vw, s.channels, s.patch, s.patch});
  add("vision_model.embeddings.position_embedding.weight", {s.vision_tokens(), vw}, 0.5f);
  t.push_back({"vision_model.embeddings.position_ids", {1, s.vision_tokens()}, "I64"});
  tower("vision_model", s.vision);
  norm("vision_model.post_layernorm", vw);
  if (!s.siglip) {
    add("vision_model.embeddings.class_embedding", {vw}, 0.5f);
    // The odd spelling belongs to the published tensor name; correcting it would produce a name
    // those checkpoints don't have.
    norm("vision_model.pre_layrnorm", vw);
    add("visual_projection.weight", {s.dim, vw});
    add("text_projection.weight", {s.dim, tw});
    // Scale 0 makes the value exactly the offset. This one is a scalar, while the siglip branch
    // uses a shape of {1}.
    t.push_back({"logit_scale", {}, "F32", 0, 4.6052f});
  } else {
    add("vision_model.embeddings.patch_embedding.bias", {vw});
    add("text_model.head.weight", {s.dim, tw});
    add("text_model.head.bias", {s.dim});
    add("vision_model.head.probe", {1, 1, vw}, 0.5f);
    // Query, key and value projections are stacked in one matrix here, unlike the separate ones in
    // tower(): a width of 768 gives {2304, 768}.
    add("vision_model.head.attention.in_proj_weight", {3 * vw, vw});
    add("vision_model.head.attention.in_proj_bias", {3 * vw});
    add("vision_model.head.attention.out_proj.weight", {vw, vw});
    add("vision_model.head.attention.out_proj.bias", {vw});
    norm("vision_model.head.layernorm", vw);
    add("vision_model.head.mlp.fc1.weight", {s.vision.mlp, vw});
    add("vision_model.head.mlp.fc1.bias", {s.vision.mlp});
    add("vision_model.head.mlp.fc2.weight", {vw, s.vision.mlp});
    add("vision_model.head.mlp.fc2.bias", {vw});
    t.push_back({"logit_scale", {1}, "F32", 0, 2.3026f});
    t.push_back({"logit_bias", {1}, "F32", 0, -10.0f});
  }
  return t;
}

inline uint64_t dtype_bytes(const std::string& d) { return d == "F32" ? 4 : d == "I64" ? 8 : 2; }

// Writes the tensors with uniform random values in offset ± scale (a fixed seed). With
// `fill` false only the header is written and the data left as a hole of zeros.
inline bool write_weights(const std::filesystem::path& path, const std::vector<TensorSpec>& specs, uint64_t seed = 1,
                          bool fill = true) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  uint64_t offset = 0;
  for (const TensorSpec& t : specs) {
    uint64_t n = 1;
    for (uint64_t d : t.shape) n *= d;
    uint64_t bytes = n * dtype_bytes(t.dtype);
    // Offsets count from the end of the header and the end is exclusive: an F32 tensor of shape
    // {2, 3} placed first gets 0 to 24, and the next starts at 24.
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  // Spaces pad the JSON to a multiple of 8, so the data starts aligned after the 8-byte length: 61
  // bytes get 3 spaces, 64 get none.
  text.append((8 - text.size() % 8) % 8, ' ');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string head(8, '\0');
  // The length goes first, low byte first whatever the host's byte order: 300 becomes 2C 01 and
  // six zero bytes.
  for (int i = 0; i < 8; ++i) head[static_cast<size_t>(i)] = static_cast<char>(text.size() >> (8 * i));
  head += text;
  bool good = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  // One block of random values per call, laid down cyclically from a tensor-dependent start:
  // random enough for weights, and quick to write for full-size networks.
  constexpr size_t kBlock = 1 << 16;
  std::vector<float> unit(kBlock);
  // The + 1 keeps seed 0 from giving a zero state, which the shifts and xors below could never
  // leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (float& u : unit) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 24 bits fit a float exactly and map to -1 up to but not including 1; 1 << 23, for
    // example, gives 0.
    u = static_cast<float>(state >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f;
  }
  std::vector<char> buf;
  size_t start = 0;
  for (const TensorSpec& t : specs) {
    if (!fill || !good) break;
    uint64_t n = 1;
    for (uint64_t d : t.shape) n *= d;
    const uint64_t size = dtype_bytes(t.dtype);
    const size_t used = static_cast<size_t>(std::min<uint64_t>(n, kBlock));
    std::vector<char> block(kBlock * size);
    for (size_t i = 0; i < used; ++i) {
      float v = t.offset + t.scale * unit[i];
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      if (t.dtype == "F32") {
        std::memcpy(&block[i * 4], &v, 4);
      } else if (t.dtype == "BF16") {
        // BF16 is the upper half of an F32, the lower bits being cut off: 1.0 is 3F800000 and
        // becomes 3F80.
        auto h = static_cast<uint16_t>(bits >> 16);
        std::memcpy(&block[i * 2], &h, 2);
      } else if (t.dtype == "F16") {  // tiny values flush to zero
        // The exponent bias drops from 127 to 15, hence the 112: 1.0 has exp 127 and becomes 15 <<
        // 10, or 3C00. Below 113 the value is too small for a normal half and only its sign is
        // kept. This holds for magnitudes under 65536.
        uint32_t sign = (bits >> 16) & 0x8000, exp = (bits >> 23) & 0xff, mant = (bits >> 13) & 0x3ff;
        auto h = static_cast<uint16_t>(exp < 113 ? sign : sign | ((exp - 112) << 10) | mant);
        std::memcpy(&block[i * 2], &h, 2);
      }
    }
    buf.resize(n * size);
    if (t.dtype == "I64") {
      for (uint64_t i = 0; i < n; ++i) {
        auto id = static_cast<int64_t>(i);
        std::memcpy(&buf[i * 8], &id, 8);
      }
    } else {
      for (uint64_t i = 0; i < n;) {
        // A tensor smaller than the block has only its first `used` elements filled, so it starts
        // at 0 and is done in one copy. A larger one wraps: with start 15838 and n 100000, it
        // copies 49698 elements, then 50302 from the block's beginning.
        size_t from = used == kBlock ? (start + i) % kBlock : 0;
        size_t count = static_cast<size_t>(std::min<uint64_t>(used - from, n - i));
        std::memcpy(&buf[i * size], &block[from * size], count * size);
        i += count;
      }
    }
    start += 7919;
    // A short write counts as failure, and the check at the top of the loop then skips the
    // remaining tensors.
    good = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
  }
  if (good && !fill) good = ::ftruncate(fd, static_cast<off_t>(head.size() + offset)) == 0;
  ::close(fd);
  return good;
}

}  // namespace kv::semantic::testing
