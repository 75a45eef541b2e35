#pragma once
// A reader of the safetensors format over a read-only memory map of the file.
//
// The file is an 8-byte little-endian header length, a JSON header naming every tensor's
// dtype, shape and byte range, then the data. The header is read strictly (duplicate
// names refused) and every entry is checked: a known dtype, a shape whose element count
// matches its byte range, ranges inside the data and not overlapping.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace kv::semantic::safetensors {

enum class DType { F32, F16, BF16, F64, I64, I32, I16, I8, U8, BOOL };

struct TensorInfo {
  DType dtype = DType::F32;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // byte offsets into the data block
  uint64_t end = 0;
  uint64_t elements() const;
};

// The parsed header of a file (no mapping): names in file order, then their entries.
struct Header {
  std::map<std::string, TensorInfo> tensors;
  uint64_t data_offset = 0;  // 8 + header length
};

// Parses the header of `bytes` (at least its first 8 + header length bytes) and checks
// every entry against `file_size`. Errors name the tensor at fault.
Result<Header> parse_header(std::string_view bytes, uint64_t file_size);

class File {
 public:
  static Result<std::shared_ptr<File>> open(const std::filesystem::path& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  const Header& header() const { return header_; }
  const TensorInfo* find(const std::string& name) const;
  // The tensor's bytes inside the mapping.
  std::string_view bytes(const TensorInfo& info) const;
  uint64_t size() const { return size_; }
  // The whole mapped file.
  std::string_view all() const;

  // The tensor as 32-bit floats, checked to have `shape` (F32 in place when aligned, F16
  // and BF16 widened into `storage`). Errors name the tensor and what was expected.
  Result<const float*> floats(const std::string& name, const std::vector<uint64_t>& shape,
                              std::vector<float>& storage) const;
  // All values of a float tensor of any shape, widened to 32 bits.
  Result<std::vector<float>> values(const std::string& name) const;

 private:
  File() = default;
  Header header_;
  const uint8_t* map_ = nullptr;
  uint64_t size_ = 0;
};

std::string_view dtype_name(DType dtype);
std::string shape_text(const std::vector<uint64_t>& shape);
float half_to_float(uint16_t h);
float bf16_to_float(uint16_t h);

}  // namespace kv::semantic::safetensors
