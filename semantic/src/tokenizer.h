#pragma once
// A reader of tokenizer.json for the two families our models use:
// - byte-level BPE (NFC, lower case and white-space normalisation, the byte-level
//   pre-tokeniser with its split regex, merges, an end-of-word suffix, RoBERTa or template
//   post-processing);
// - Unigram (the precompiled character map, Metaspace, Viterbi segmentation, template
//   post-processing).
// Any other kind of tokenizer.json is refused with an error naming what isn't supported.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"

namespace kv::semantic {

class Tokenizer {
 public:
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view text);

  Tokenizer();
  ~Tokenizer();
  Tokenizer(const Tokenizer&);
  Tokenizer& operator=(const Tokenizer&);
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;

  // The ids of `text`, with the post-processor's special tokens when `add_special`.
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special = true) const;
  // The id of a token of the vocabulary or of the added tokens.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // Number of ids the vocabulary and the added tokens cover (highest id + 1).
  uint32_t vocab_size() const;
  // The ids the post-processor adds before and after a single text (may be empty).
  const std::vector<uint32_t>& prefix_ids() const;
  const std::vector<uint32_t>& suffix_ids() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kv::semantic
