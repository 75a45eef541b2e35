/*
 * Checks the reading of safetensors files, both the refusal of malformed headers and the
 * conversion of tensors to floats. file_bytes assembles the length, the JSON header and the data
 * for both tests. Header cases go to parse_header straight from memory, while the float test
 * writes a file to a temporary directory, because File::open works from a path.
 */
#include "semantic/src/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/src/fs.h"
#include "core/tests/temp_dir.h"

namespace kv::semantic::safetensors {
namespace KV_UNITY_ID {

// A file of the given header text followed by `data` bytes.
std::string file_bytes(const std::string& header, const std::string& data) {
  // The length comes first as eight bytes, lowest first: a header of 300 bytes (0x012C) starts
  // with 0x2C, 0x01 and six zeros.
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(header.size() >> (8 * i));
  return out + header + data;
}

TEST(Safetensors, HeaderIsCheckedStrictly) {
  struct Case { std::string name, header; size_t data; std::string error; };
  // Several rows guard arithmetic. 4294967296 squared is 2^64, which wraps to 0 in 64 bits, so the
  // element count needs an overflow check. In "reversed" the end lies before the start, and an
  // unsigned subtraction would turn that into a huge size. In "bytes mismatch" 2 × 3 floats need
  // 24 bytes, not 20.
  std::vector<Case> cases = {
      {"not json", "{", 0, "the header isn't valid JSON"},
      {"not object", "[]", 0, "the header isn't a JSON object"},
      {"duplicate", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
       4, "the header isn't valid JSON"},
      {"unknown dtype", R"({"a":{"dtype":"F8","shape":[1],"data_offsets":[0,1]}})", 1, "tensor a: unknown dtype F8"},
      {"bytes mismatch", R"({"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}})", 24,
       "tensor w: shape [2, 3] of F32 needs a different number of bytes than its 20"},
      {"outside", R"({"w":{"dtype":"F16","shape":[4],"data_offsets":[4,12]}})", 10,
       "tensor w: its data [4, 12) lies outside the 10 data bytes"},
      {"reversed", R"({"w":{"dtype":"U8","shape":[0],"data_offsets":[4,2]}})", 10,
       "tensor w: its data [4, 2) lies outside the 10 data bytes"},
      {"overlap", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
       8, "tensor b: its data overlaps that of a"},
      {"negative dim", R"({"w":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, "tensor w: a dimension isn't a whole number"},
      {"huge shape", R"({"w":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4,
       "tensor w: its shape is too large"},
      {"no offsets", R"({"w":{"dtype":"F32","shape":[1]}})", 4, "tensor w: data_offsets must be two numbers"},
  };
  for (const Case& c : cases) {
    std::string bytes = file_bytes(c.header, std::string(c.data, '\0'));
    auto h = parse_header(bytes, bytes.size());
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().message(), c.error) << c.name;
  }
  // Eight 0xFF bytes are the largest 64-bit length; adding the 8 bytes of the prefix to it would
  // wrap round to a small number.
  std::string huge(8, '\xff');
  EXPECT_EQ(parse_header(huge, 8).error().message(), "the header length 18446744073709551615 is too large");
  std::string past = file_bytes("{}", "");
  // The prefix and "{}" take 10 bytes, but the stated file size is 9. The size is passed
  // separately from the bytes, so the header must be checked against it.
  EXPECT_EQ(parse_header(past, past.size() - 1).error().message(), "the header length 2 runs past the end of the file");
  EXPECT_EQ(parse_header("abc", 3).error().message(), "the file is too short for a safetensors header");
}

TEST(Safetensors, FloatsAreMappedOrWidened) {
  kv::testing::TempDir dir;
  // F32 [2] = {1.5, -2}; F16 [3] = {1, -0.5, 2^-24 (smallest subnormal)}; BF16 [2] = {3, -inf}.
  std::string data;
  for (float f : {1.5f, -2.0f}) data.append(reinterpret_cast<const char*>(&f), 4);
  for (uint16_t h : {uint16_t{0x3C00}, uint16_t{0xB800}, uint16_t{0x0001}}) data.append(reinterpret_cast<const char*>(&h), 2);
  // Tensor h ends at byte 14 and b starts at 16, so two filler bytes keep the offsets true; gaps
  // between tensors are accepted.
  data.append(2, '\0');
  for (uint16_t h : {uint16_t{0x4040}, uint16_t{0xFF80}}) data.append(reinterpret_cast<const char*>(&h), 2);
  std::string header = R"({"__metadata__":{"format":"pt"},"f":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                       R"("h":{"dtype":"F16","shape":[3],"data_offsets":[8,14]},)"
                       R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[16,20]},)"
                       R"("i":{"dtype":"I64","shape":[],"data_offsets":[20,28]}})";
  // Spaces after the JSON bring the header to a multiple of 8, so the data starts at a file offset
  // divisible by 8 and the F32 tensor is aligned for use in place. A header that already fits gets
  // none, thanks to the outer % 8.
  header.append((8 - header.size() % 8) % 8, ' ');
  // The bytes of i, [20, 28): an empty shape means a single I64 value.
  data.append(8, '\0');
  ASSERT_TRUE(fs::write_atomic(dir / "w.safetensors", file_bytes(header, data)).ok());
  auto file = File::open(dir / "w.safetensors");
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  std::vector<float> storage;
  auto f = (*file)->floats("f", {2}, storage);
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(storage.empty());  // used in place from the mapping
  EXPECT_EQ((*f)[0], 1.5f);
  EXPECT_EQ((*file)->values("h").value(), (std::vector<float>{1.0f, -0.5f, std::ldexp(1.0f, -24)}));
  auto b = (*file)->values("b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)[0], 3.0f);
  EXPECT_TRUE(std::isinf((*b)[1]) && (*b)[1] < 0);
  // Both shapes hold two elements, yet the call is refused: the dimensions must match, not just
  // the count.
  EXPECT_EQ((*file)->floats("f", {1, 2}, storage).error().to_string(), "tensor f: has shape [2], expected [1, 2]");
  EXPECT_EQ((*file)->values("i").error().to_string(), "tensor i: has dtype I64, not F32, F16 or BF16");
  EXPECT_EQ((*file)->values("x").error().to_string(), "missing tensor x");
  EXPECT_EQ(half_to_float(0x7C00), INFINITY);
  // NaN compares unequal even to itself, so it needs isnan where infinity can be compared
  // directly.
  EXPECT_TRUE(std::isnan(half_to_float(0x7E00)));
}

}  // namespace
}  // namespace kv::semantic::safetensors
