/*
 * Writes and reads pairing invites, and holds the base32 coder that share tickets use too. An
 * invite becomes compact JSON, then base32 behind the prefix, and from_str undoes these steps in
 * reverse on the packed text. The decoder accepts only what the encoder can produce, so each byte
 * string has just one text form.
 */
#include "remote/src/ticket.h"

#include "core/src/json.h"
#include "core/src/unicode.h"
#include "p2p/src/addr_json.h"

namespace kv::remote {

namespace {
// A character's index is its five-bit value. The decoder works the same values out from ranges
// ("A" is 0, "2" is 26), so the two must change together.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

std::string base32_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole characters: 10 bytes take 16, and 1 byte takes 2.
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits are never cleared here: the mask by 31 hides them, and at most 12 bits are still
    // wanted at once.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Fills the last character with zero bits on the right: the byte 0xFF gives "7", then 111
  // becomes 11100, which is "4".
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

Result<std::string> base32_decode(std::string_view text) {
  // Lengths mod 8 that no byte string encodes to.
  const size_t rest = text.size() % 8;
  // With these remainders the last character would add no whole byte: 3 characters hold 15 bits,
  // one byte and 7 left over.
  if (rest == 1 || rest == 3 || rest == 6) {
    return Error("invalid base32 length " + std::to_string(text.size()), ErrorKind::InvalidData);
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<uint32_t>(c - 'A');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<uint32_t>(c - '2' + 26);
    } else {
      return Error("invalid base32 character at position " + std::to_string(i), ErrorKind::InvalidData);
    }
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((acc >> (bits - 8)) & 0xff);
      bits -= 8;
    }
    // Drops the bits already written out, so that after the loop `acc` holds just the leftover
    // ones. "74" leaves 00 and decodes to 0xFF; "75" leaves 01 and is refused below.
    acc &= (1u << bits) - 1;
  }
  if (acc != 0) return Error("non-zero trailing bits in base32", ErrorKind::InvalidData);
  return out;
}

std::string Ticket::to_string() const {
  json::Json j = json::Json::object();
  j["addr"] = p2p::addr_to_json(addr);
  j["code"] = code;
  return std::string(kTicketPrefix) + base32_encode(json::compact(j));
}

std::string packed_ticket_text(std::string_view text) {
  std::string packed;
  for (size_t i = 0; i < text.size();) {
    char32_t c = unicode::next_code_point(text, i);
    if (!unicode::is_white_space(c)) unicode::append_utf8(packed, c);
  }
  return unicode::to_upper(packed);
}

Result<Ticket> Ticket::from_str(std::string_view text) {
  const std::string packed = packed_ticket_text(text);
  if (packed.size() < kTicketPrefix.size() || packed.compare(0, kTicketPrefix.size(), kTicketPrefix) != 0) {
    return Error("not a Kelvarun invite", ErrorKind::InvalidInput);
  }
  auto bytes = base32_decode(std::string_view(packed).substr(kTicketPrefix.size()));
  if (!bytes) return bytes.error().context("invite is damaged");
  auto node = json::parse(*bytes);
  if (!node) return node.error().context("invite is damaged");
  auto fields = json::Fields::of(*node, "struct Ticket");
  if (!fields) return fields.error().context("invite is damaged");
  auto addr_node = fields->required("addr");
  if (!addr_node) return addr_node.error().context("invite is damaged");
  auto code_node = fields->required("code");
  if (!code_node) return code_node.error().context("invite is damaged");
  auto addr = p2p::addr_from_json((*addr_node)->to_json());
  if (!addr) return addr.error().context("invite is damaged");
  auto code = json::get_string(**code_node);
  if (!code) return code.error().context("invite is damaged");
  return Ticket{std::move(*addr), std::move(*code)};
}

}  // namespace kv::remote
