/*
 * Opens a safetensors file as a read-only memory map, validates its header once, then hands out
 * tensors as raw bytes or 32-bit floats. `File::open` maps the file and runs `parse_header` over
 * it, which sends each tensor entry through `parse_entry` and then compares the byte ranges with
 * one another. The lookups and conversions afterwards do no range checks of their own: they rely
 * on the header having passed. Pointers and views into the mapping last only as long as the `File`
 * that owns it.
 */
#include "semantic/src/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/src/json.h"

namespace kv::semantic::safetensors {

namespace {

// Headers past this size are refused before they are read.
constexpr uint64_t kMaxHeader = 100ull << 20;

struct DTypeName {
  std::string_view name;
  DType dtype;
  uint32_t size;
};

constexpr DTypeName kDTypes[] = {
    {"F32", DType::F32, 4}, {"F16", DType::F16, 2}, {"BF16", DType::BF16, 2},
    {"F64", DType::F64, 8}, {"I64", DType::I64, 8}, {"I32", DType::I32, 4},
    {"I16", DType::I16, 2}, {"I8", DType::I8, 1},   {"U8", DType::U8, 1},
    {"BOOL", DType::BOOL, 1},
};

// Bytes per element, used to compare a shape with its byte range. Every `DType` has a row in the
// table, so the final 1 serves only a value added to the enum without one.
uint32_t dtype_size(DType dtype) {
  for (const auto& d : kDTypes)
    if (d.dtype == dtype) return d.size;
  return 1;
}

Error tensor_error(const std::string& name, const std::string& what) {
  return Error("tensor " + name + ": " + what, ErrorKind::InvalidData);
}

// Builds the value from the highest byte down, so it depends on neither the host's byte order nor
// the alignment of `p`: bytes 10 01 followed by six zeros give 0x0110 = 272.
uint64_t read_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Turns one header entry into a `TensorInfo`, or an error naming the tensor. Later code indexes by
// shape and range unchecked, so an entry may pass only if both agree: F16 with shape [2, 3] needs
// 2 × 3 × 2 = 12 bytes, such as [100, 112).
Result<TensorInfo> parse_entry(const std::string& name, const json::Node& node, uint64_t data_size) {
  if (!node.is_object()) return tensor_error(name, "its header entry isn't an object");
  TensorInfo info;
  const json::Node* dtype = node.find("dtype");
  const json::Node* shape = node.find("shape");
  const json::Node* offsets = node.find("data_offsets");
  if (dtype == nullptr || !dtype->is_string()) return tensor_error(name, "no dtype");
  if (shape == nullptr || !shape->is_array()) return tensor_error(name, "no shape");
  if (offsets == nullptr || !offsets->is_array() || offsets->items.size() != 2)
    return tensor_error(name, "data_offsets must be two numbers");
  bool known = false;
  for (const auto& d : kDTypes)
    if (d.name == dtype->text) {
      info.dtype = d.dtype;
      known = true;
    }
  if (!known) return tensor_error(name, "unknown dtype " + dtype->text);
  // Starting at 1 makes an empty shape a scalar with one element.
  uint64_t elements = 1;
  for (const json::Node& dim : shape->items) {
    if (dim.type != json::Node::Type::Unsigned) return tensor_error(name, "a dimension isn't a whole number");
    // Dividing the limit tests for overflow before the product can wrap; a zero dimension is let
    // through first, since it can't be a divisor.
    if (dim.u64 != 0 && elements > std::numeric_limits<uint64_t>::max() / dim.u64)
      return tensor_error(name, "its shape is too large");
    elements *= dim.u64;
    info.shape.push_back(dim.u64);
  }
  for (const json::Node& o : offsets->items)
    if (o.type != json::Node::Type::Unsigned) return tensor_error(name, "data_offsets must be two numbers");
  info.begin = offsets->items[0].u64;
  info.end = offsets->items[1].u64;
  // With begin ≤ end established here, the subtractions of the two below can't wrap.
  if (info.begin > info.end || info.end > data_size)
    return tensor_error(name, "its data [" + std::to_string(info.begin) + ", " + std::to_string(info.end) +
                                  ") lies outside the " + std::to_string(data_size) + " data bytes");
  uint32_t size = dtype_size(info.dtype);
  if (elements > std::numeric_limits<uint64_t>::max() / size || elements * size != info.end - info.begin)
    return tensor_error(name, "shape " + shape_text(info.shape) + " of " + std::string(dtype->text) +
                                  " needs a different number of bytes than its " +
                                  std::to_string(info.end - info.begin));
  return info;
}

}  // namespace

// The product can't overflow for an entry from `parse_header`, because `parse_entry` has already
// checked it.
uint64_t TensorInfo::elements() const {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

std::string_view dtype_name(DType dtype) {
  for (const auto& d : kDTypes)
    if (d.dtype == dtype) return d.name;
  return "?";
}

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Widens IEEE half precision exactly by moving the exponent from bias 15 to bias 127 and the 10
// mantissa bits to the top of the 23. For 0x3C00 the exponent 15 becomes 127, giving 1.0.
float half_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // `e` ends as the number of shifts minus one. For h = 0x0001 ten shifts reach 0x400, so e =
      // 9 and the exponent field is 127 − 15 − 9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mant & 0x3ff) << 13;
    }
  } else if (exp == 31) {
    // Infinity when the mantissa is zero, otherwise NaN with its payload kept.
    bits = sign | 0x7f800000u | mant << 13;
  } else {
    bits = sign | (exp + 127 - 15) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A BF16 value is the upper half of a 32-bit float, so a shift is the whole conversion: 0x3F80
// becomes 0x3F800000, which is 1.0.
float bf16_to_float(uint16_t h) {
  uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

Result<Header> parse_header(std::string_view bytes, uint64_t file_size) {
  if (bytes.size() < 8 || file_size < 8) return Error("the file is too short for a safetensors header", ErrorKind::InvalidData);
  uint64_t len = read_le64(reinterpret_cast<const uint8_t*>(bytes.data()));
  if (len > kMaxHeader) return Error("the header length " + std::to_string(len) + " is too large", ErrorKind::InvalidData);
  // Both sizes are at least 8 by now, so neither subtraction wraps. `bytes` may be only the start
  // of the file, hence the two limits.
  if (len > file_size - 8 || len > bytes.size() - 8)
    return Error("the header length " + std::to_string(len) + " runs past the end of the file", ErrorKind::InvalidData);
  std::string_view text = bytes.substr(8, len);
  json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  options.max_depth = 8;
  auto root = json::parse(text, options);
  if (!root.ok()) return root.error().context("the header isn't valid JSON");
  if (!root->is_object()) return Error("the header isn't a JSON object", ErrorKind::InvalidData);
  Header header;
  header.data_offset = 8 + len;
  uint64_t data_size = file_size - header.data_offset;
  for (const json::Member& m : root->members) {
    if (m.key == "__metadata__") continue;
    KV_TRY(TensorInfo info, parse_entry(m.key, m.value, data_size));
    header.tensors.emplace(m.key, std::move(info));
  }
  // No two tensors may share bytes.
  std::vector<std::pair<const std::string*, const TensorInfo*>> by_offset;
  for (const auto& [name, info] : header.tensors) by_offset.emplace_back(&name, &info);
  std::sort(by_offset.begin(), by_offset.end(),
            [](const auto& a, const auto& b) { return a.second->begin < b.second->begin; });
  // After sorting by start, comparing neighbours is enough: if each range starts at or after the
  // previous end, the ends never decrease. [0, 16) and [12, 20) fail because 12 < 16. Gaps between
  // ranges are accepted.
  for (size_t i = 1; i < by_offset.size(); ++i)
    if (by_offset[i].second->begin < by_offset[i - 1].second->end)
      return tensor_error(*by_offset[i].first, "its data overlaps that of " + *by_offset[i - 1].first);
  return header;
}

Result<std::shared_ptr<File>> File::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno, "couldn't open " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err, "couldn't read " + path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path.string() + " isn't a regular file", ErrorKind::InvalidData);
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 8) {
    ::close(fd);
    return Error(path.string() + " is too short for a safetensors file", ErrorKind::InvalidData);
  }
  // The mapping outlives the descriptor, which can be closed at once. `errno` is saved first
  // because `close` may change it.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  int err = errno;
  ::close(fd);
  if (map == MAP_FAILED) return Error::from_errno(err, "couldn't map " + path.string());
  // From here the `File` owns the mapping, so a header that fails to parse still gets it unmapped
  // by the destructor.
  std::shared_ptr<File> file(new File());
  file->map_ = static_cast<const uint8_t*>(map);
  file->size_ = size;
  auto header = parse_header(file->all(), size);
  if (!header.ok()) return header.error().context("couldn't read " + path.string());
  file->header_ = std::move(*header);
  return file;
}

File::~File() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), size_);
}

std::string_view File::all() const { return {reinterpret_cast<const char*>(map_), size_}; }

const TensorInfo* File::find(const std::string& name) const {
  auto it = header_.tensors.find(name);
  return it == header_.tensors.end() ? nullptr : &it->second;
}

// Offsets in `info` count from the data block: with a 100-byte header, begin 16 is file byte 8 +
// 100 + 16 = 124. `info` must come from this file's own header.
std::string_view File::bytes(const TensorInfo& info) const {
  return all().substr(header_.data_offset + info.begin, info.end - info.begin);
}

Result<std::vector<float>> File::values(const std::string& name) const {
  const TensorInfo* info = find(name);
  if (info == nullptr) return Error("missing tensor " + name, ErrorKind::NotFound);
  std::string_view raw = bytes(*info);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data());
  std::vector<float> out(info->elements());
  switch (info->dtype) {
    case DType::F32:
      std::memcpy(out.data(), p, out.size() * 4);
      break;
    case DType::F16: {
      // All 65536 half values are converted once, on the first F16 tensor, and shared by later
      // calls; initialising a function-local static is thread-safe.
      static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (uint32_t h = 0; h < 65536; ++h) t[h] = half_to_float(static_cast<uint16_t>(h));
        return t;
      }();
      for (size_t i = 0; i < out.size(); ++i) out[i] = table[read_le16(p + 2 * i)];
      break;
    }
    case DType::BF16:
      for (size_t i = 0; i < out.size(); ++i) out[i] = bf16_to_float(read_le16(p + 2 * i));
      break;
    default:
      return tensor_error(name, "has dtype " + std::string(dtype_name(info->dtype)) +
                                    ", not F32, F16 or BF16");
  }
  return out;
}

// The result points either into the mapping, with `storage` left untouched, or into `storage`. The
// caller must therefore keep both the `File` and an unmodified `storage` alive while using it.
Result<const float*> File::floats(const std::string& name, const std::vector<uint64_t>& shape,
                                  std::vector<float>& storage) const {
  const TensorInfo* info = find(name);
  if (info == nullptr) return Error("missing tensor " + name, ErrorKind::NotFound);
  if (info->shape != shape)
    return tensor_error(name, "has shape " + shape_text(info->shape) + ", expected " + shape_text(shape));
  if (info->dtype == DType::F32) {
    std::string_view raw = bytes(*info);
    // The map starts on a page boundary, so alignment follows from the file offset: a 101-byte
    // header puts the data at byte 109, and an F32 tensor at begin 0 is then copied through
    // `values` instead.
    if (reinterpret_cast<uintptr_t>(raw.data()) % alignof(float) == 0)
      return reinterpret_cast<const float*>(raw.data());
  }
  KV_TRY(storage, values(name));
  return static_cast<const float*>(storage.data());
}

}  // namespace kv::semantic::safetensors
