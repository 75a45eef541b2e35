/*
 * Checks Tokenizer from its JSON definition through to token ids, by two routes: a stored unigram
 * model compared with a table of reference ids, and small byte-level BPE definitions built in the
 * test, whose ids can be worked out by hand. Variants start from one of these definitions, change
 * a few keys as JSON and load the result again. The refusal cases compare whole error texts, so
 * rewording an error in the tokenizer means changing it here too. The unigram files must be
 * present under KV_TEST_DATA.
 */
#include "semantic/src/tokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/fs.h"
#include "core/src/unicode.h"
#include "semantic/tests/clip_tokenizer.h"

namespace kv::semantic {
namespace KV_UNITY_ID {

using Ids = std::vector<uint32_t>;

TEST(Tokenizer, UnigramMatchesSentencepiece) {
  // A sentencepiece model with the NFKC character map, and sentencepiece's own ids
  // (tests/data/make_tokenizer_reference.py).
  auto tok = Tokenizer::from_file(std::string(KV_TEST_DATA) + "/unigram_tokenizer.json");
  // ASSERT ends the test here, before the loop below dereferences a tokenizer that failed to load.
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  auto table = fs::read_file(std::string(KV_TEST_DATA) + "/unigram_tokens.json");
  ASSERT_TRUE(table.ok());
  for (const auto& entry : nlohmann::json::parse(*table)) {
    std::string text = entry["text"];
    auto ids = tok->encode(text);
    ASSERT_TRUE(ids.ok()) << text;
    EXPECT_EQ(*ids, entry["ids"].get<Ids>()) << text;
  }
  // This model puts one token, id 1, after the text and nothing before it.
  EXPECT_EQ(tok->suffix_ids(), Ids{1});
  EXPECT_TRUE(tok->prefix_ids().empty());
}

TEST(Tokenizer, ByteLevelBpe) {
  // Each merge builds on the one before: "h e" is 512, "he l" 513, "hel l" 514 and "hell o</w>"
  // 515, so the whole word hello is hello + 3. In the same way world ends at 519.
  auto tok = Tokenizer::from_json(testing::clip_tokenizer_json({"h e", "he l", "hel l", "hell o</w>", "w o", "wo r",
                                                                "wor l", "worl d</w>"}));
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  const uint32_t hello = 512, world = 516, bos = 520, eos = 521;  // merges in order from 512
  auto word = [](std::string_view bytes) {  // an unmerged word: its bytes, the last with "</w>"
    Ids ids;
    // The unsigned type keeps bytes from 0x80 up at 128 to 255; a signed char would turn them into
    // huge ids.
    for (unsigned char c : bytes) ids.push_back(c);
    // A byte that ends a word has its own token 256 higher: word("hi") gives 104 and 105 + 256 =
    // 361. The word must not be empty.
    ids.back() += 256;
    return ids;
  };
  auto cat = [](std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case { std::string text; Ids ids; };
  // Besides the plain words, these fix where words break: each digit stands alone, "'t" splits
  // from "don", and punctuation splits from letters. The special token's own text becomes one id,
  // and the words on both sides of it still end with "</w>".
  std::vector<Case> cases = {
      {"", {bos, eos}},
      {"hello world", {bos, hello + 3, world + 3, eos}},
      {"  HELLO\n\tWorld!!", cat({{bos, hello + 3, world + 3}, word("!!"), {eos}})},
      {"Café", cat({{bos}, word("caf\xC3\xA9"), {eos}})},  // NFC, lower case, é as two bytes
      {"Cafe\xCC\x81", cat({{bos}, word("caf\xC3\xA9"), {eos}})},  // decomposed é composes first
      {"日本 2024", cat({{bos}, word("日本"), word("2"), word("0"), word("2"), word("4"), {eos}})},
      {"hi🙂", cat({{bos}, word("hi"), word("🙂"), {eos}})},
      {"don't", cat({{bos}, word("don"), word("'t"), {eos}})},
      {"hello<|endoftext|>world", {bos, hello + 3, eos, world + 3, eos}},
  };
  for (const Case& c : cases) {
    auto ids = tok->encode(c.text);
    ASSERT_TRUE(ids.ok()) << c.text << ": " << ids.error().to_string();
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
  EXPECT_EQ(tok->token_to_id("<|endoftext|>"), eos);
  // 256 bytes, 256 word-ending bytes, 8 merges and 2 special tokens make 522.
  EXPECT_EQ(tok->vocab_size(), 522u);
}

TEST(Tokenizer, TemplatePostProcessorAndMetaspaceKeys) {
  // The newer Metaspace keys (prepend_scheme, split) and a template with a begin token.
  auto doc = nlohmann::json::parse(testing::clip_tokenizer_json({}));
  // Without merges the special tokens follow the 512 byte tokens directly, hence 512 and 513 here
  // instead of 520 and 521 above.
  doc["post_processor"] = {{"type", "TemplateProcessing"},
                           {"single", {{{"SpecialToken", {{"id", "<|startoftext|>"}, {"type_id", 0}}}},
                                       {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                       {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}}},
                           {"special_tokens",
                            {{"<|startoftext|>", {{"id", "<|startoftext|>"}, {"ids", {512}}}},
                             {"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {513}}}}}}};
  auto tok = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  EXPECT_EQ(*tok->encode("a"), (Ids{512, 'a' + 256, 513}));
  // Passing false leaves out the tokens the template adds; the text's own id, 97 + 256 = 353,
  // stays the same.
  EXPECT_EQ(*tok->encode("a", false), (Ids{'a' + 256}));

  auto uni = nlohmann::json::parse(*fs::read_file(std::string(KV_TEST_DATA) + "/unigram_tokenizer.json"));
  uni["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};
  auto newer = Tokenizer::from_json(uni.dump());
  auto older = Tokenizer::from_file(std::string(KV_TEST_DATA) + "/unigram_tokenizer.json");
  ASSERT_TRUE(newer.ok() && older.ok());
  // The stored file serves as the reference: replacing its pre-tokenizer with the newer keys must
  // not change the ids.
  EXPECT_EQ(*newer->encode("a photo of a dog."), *older->encode("a photo of a dog."));
}

TEST(Tokenizer, RefusesOtherKinds) {
  struct Case { std::string what, patch, error; };
  std::vector<Case> cases = {
      {"WordPiece", R"({"model": {"type": "WordPiece", "vocab": {}}})", "the model WordPiece isn't supported"},
      {"normalizer", R"({"normalizer": {"type": "BertNormalizer"}})", "the normalizer BertNormalizer isn't supported"},
      {"pre-tokenizer", R"({"pre_tokenizer": {"type": "BertPreTokenizer"}})",
       "the pre_tokenizer BertPreTokenizer isn't supported"},
      {"post-processor", R"({"post_processor": {"type": "ByteLevel"}})", "the post_processor ByteLevel isn't supported"},
      {"bad merge", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
       "the merge \"a b\" names a token outside the vocab"},
      {"special id outside", R"({"post_processor": {"type": "RobertaProcessing", "cls": ["x", 9000], "sep": ["y", 9001]}})",
       "the special token id 9000 lies outside the vocab"},
  };
  for (const Case& c : cases) {
    auto doc = nlohmann::json::parse(testing::clip_tokenizer_json({}));
    // A merge patch goes into objects key by key but replaces arrays whole. A patch's vocab
    // therefore adds to or overwrites entries of the generated one, while its merges take the
    // place of the whole list.
    doc.merge_patch(nlohmann::json::parse(c.patch));
    auto tok = Tokenizer::from_json(doc.dump());
    ASSERT_FALSE(tok.ok()) << c.what;
    EXPECT_EQ(tok.error().to_string(), c.error) << c.what;
  }
  // Given as raw text because a parsed JSON object can't hold the same key twice, so the duplicate
  // would be gone before the tokenizer saw it.
  auto dup = Tokenizer::from_json(R"({"model": {}, "model": {}})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "tokenizer.json isn't valid JSON");
}

}  // namespace
}  // namespace kv::semantic
