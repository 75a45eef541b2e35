/*
 * Builds a complete tokenizer document in memory, so tests can hand it to Tokenizer::from_json or
 * write it to a model folder. The caller's merges are all that varies: they add tokens and so push
 * up the two special ids. Those ids go into the vocabulary, the added tokens and the
 * post-processor, which must agree.
 */
#pragma once
// Test helper: a tokenizer.json of the CLIP family with a small vocabulary laid out as the
// published one: the 256 byte characters (id = byte), the same with "</w>" (id = 256 +
// byte), one token per merge from 512, then "<|startoftext|>" and "<|endoftext|>".

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/src/unicode.h"

namespace kv::semantic::testing {

inline std::string clip_tokenizer_json(const std::vector<std::string>& merges) {
  std::vector<std::string> chars(256);
  // Bytes without a printable character get code points from 256 up, in byte order: byte 32, the
  // space, becomes 288. Raw bytes from 128 up wouldn't be valid UTF-8, which dump() needs.
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    kv::unicode::append_utf8(chars[static_cast<size_t>(b)], static_cast<char32_t>(printable ? b : 256 + n++));
  }
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (int b = 0; b < 256; ++b) vocab[chars[static_cast<size_t>(b)]] = b;
  for (int b = 0; b < 256; ++b) vocab[chars[static_cast<size_t>(b)] + "</w>"] = 256 + b;
  int next = 512;
  for (const std::string& m : merges) {
    std::string joined = m;
    // A merge must contain a space, or erase() throws; "he l" becomes "hel".
    joined.erase(joined.find(' '), 1);
    vocab[joined] = next++;
  }
  // With the merges "h e" and "he l" at 512 and 513, these are 514 and 515; with no merges, 512
  // and 513.
  const int bos = next, eos = next + 1;
  vocab["<|startoftext|>"] = bos;
  vocab["<|endoftext|>"] = eos;
  // In the split step, "Removed" with "invert" keeps what the regex matches and drops the text
  // between.
  nlohmann::ordered_json doc = {
      {"version", "1.0"},
      {"added_tokens",
       {{{"id", bos}, {"content", "<|startoftext|>"}, {"special", true}},
        {{"id", eos}, {"content", "<|endoftext|>"}, {"special", true}}}},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "NFC"}},
          {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
          {{"type", "Lowercase"}}}}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern",
            {{"Regex",
              "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}}},
           {"behavior", "Removed"},
           {"invert", true}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}}},
      {"post_processor",
       {{"type", "RobertaProcessing"},
        {"sep", {"<|endoftext|>", eos}},
        {"cls", {"<|startoftext|>", bos}},
        {"trim_offsets", false},
        {"add_prefix_space", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", "<|endoftext|>"},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", "</w>"},
        {"fuse_unk", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
  return doc.dump();
}

}  // namespace kv::semantic::testing
