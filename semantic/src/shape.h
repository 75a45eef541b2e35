#pragma once
// The hyper-parameters of the two supported networks. `clip()` and `siglip()` are the only
// shapes a model folder may hold; tests build smaller ones of the same layout.

#include <cstdint>
#include <string>

namespace kv::semantic {

struct Tower {
  uint32_t width = 0;
  uint32_t layers = 0;
  uint32_t heads = 0;
  uint32_t mlp = 0;
};

struct Shape {
  bool siglip = false;
  std::string id;        // "clip-vit-b32-v1" or "siglip-b16-224-v1"
  uint32_t dim = 0;      // length of the output vectors
  // Text tower.
  uint32_t vocab = 0;
  uint32_t positions = 0;  // context length in tokens
  Tower text;
  // Vision tower.
  uint32_t image_size = 0;
  uint32_t patch = 0;
  uint32_t channels = 3;
  Tower vision;
  float eps = 1e-5f;  // layer-norm epsilon of both towers
  uint32_t pad_id = 0;

  uint32_t grid() const { return image_size / patch; }
  uint32_t patches() const { return grid() * grid(); }
  // Vision sequence length: the patches, plus CLIP's class token.
  uint32_t vision_tokens() const { return patches() + (siglip ? 0 : 1); }

  static Shape clip() {
    Shape s;
    s.siglip = false;
    s.id = "clip-vit-b32-v1";
    s.dim = 512;
    s.vocab = 49408;
    s.positions = 77;
    s.text = {512, 12, 8, 2048};
    s.image_size = 224;
    s.patch = 32;
    s.vision = {768, 12, 12, 3072};
    s.eps = 1e-5f;
    s.pad_id = 0;
    return s;
  }

  static Shape siglip_base() {
    Shape s;
    s.siglip = true;
    s.id = "siglip-b16-224-v1";
    s.dim = 768;
    s.vocab = 32000;
    s.positions = 64;
    s.text = {768, 12, 12, 3072};
    s.image_size = 224;
    s.patch = 16;
    s.vision = {768, 12, 12, 3072};
    s.eps = 1e-6f;
    s.pad_id = 1;
    return s;
  }
};

}  // namespace kv::semantic
