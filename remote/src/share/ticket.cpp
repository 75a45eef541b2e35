/*
 * Turns share tickets into text and reads them back. Both ticket kinds go through one encoder and
 * one decoder, told apart by the magic and by whether a secret is carried; the public methods pick
 * these and add the page address or build the struct. Reading goes from the fragment to packed
 * text, base32, JSON and then the fields, and the first step that fails ends it.
 */
#include "remote/src/share/ticket.h"

#include "core/src/json.h"
#include "core/src/unicode.h"
#include "p2p/src/addr_json.h"
#include "remote/src/ticket.h"

namespace kv::remote::share {

namespace {

Error damaged() { return Error("share link is damaged", ErrorKind::InvalidData); }

// A null `secret` leaves the key out of the JSON altogether instead of writing an empty one.
std::string encode(std::string_view magic, const p2p::EndpointAddr& addr, const std::string& id,
                   const std::string* secret) {
  json::Json j = json::Json::object();
  j["addr"] = p2p::addr_to_json(addr);
  j["id"] = id;
  if (secret) j["secret"] = *secret;
  return std::string(magic) + base32_encode(json::compact(j));
}

struct Fields {
  p2p::EndpointAddr addr;
  std::string id;
  std::string secret;
};

Result<Fields> decode(std::string_view text, std::string_view magic, bool with_secret) {
  // Cutting at the last "#" lets a whole link and a bare ticket take the same path, as neither
  // magic nor base32 contains that character.
  const size_t hash = text.rfind('#');
  if (hash != std::string_view::npos) text = text.substr(hash + 1);
  std::string packed;
  for (size_t i = 0; i < text.size();) {
    char32_t c = unicode::next_code_point(text, i);
    if (!unicode::is_white_space(c)) unicode::append_utf8(packed, c);
  }
  // Must come before the magic and the base32 are looked at, since both match capitals only. The
  // JSON keeps its own letter case, being still encoded here.
  packed = unicode::to_upper(packed);
  if (packed.size() < magic.size() || packed.compare(0, magic.size(), magic) != 0) {
    return Error("not a Kelvarun share link", ErrorKind::InvalidInput);
  }
  auto bytes = base32_decode(std::string_view(packed).substr(magic.size()));
  if (!bytes) return bytes.error().context("share link is damaged");
  auto node = json::parse(*bytes);
  if (!node) return node.error().context("share link is damaged");
  if (!node->is_object()) return json::invalid_type(*node, "struct ShareTicket").context("share link is damaged");
  Fields out;
  const json::Node* addr = node->find("addr");
  const json::Node* id = node->find("id");
  const json::Node* secret = node->find("secret");
  if (!addr) return json::missing_field("addr", node->end).context("share link is damaged");
  if (!id) return json::missing_field("id", node->end).context("share link is damaged");
  // Without `with_secret` a secret in the JSON is ignored and `out.secret` stays empty.
  if (with_secret && !secret) return json::missing_field("secret", node->end).context("share link is damaged");
  auto a = p2p::addr_from_json(addr->to_json());
  if (!a) return a.error().context("share link is damaged");
  out.addr = std::move(*a);
  auto i = json::get_string(*id);
  if (!i) return i.error().context("share link is damaged");
  out.id = std::move(*i);
  if (with_secret) {
    auto s = json::get_string(*secret);
    if (!s) return s.error().context("share link is damaged");
    out.secret = std::move(*s);
  }
  // Sixteen base32 characters carry 80 bits, exactly 10 bytes. The id is decoded only as a check
  // and kept as text, so one in lower case is refused.
  if (out.id.size() != 16) return damaged();
  auto raw = base32_decode(out.id);
  if (!raw || raw->size() != 10) return damaged();
  return out;
}

std::string with_page(const std::string& ticket) { return std::string(kSharePage) + "#" + ticket; }

}  // namespace

std::string ShareTicket::to_string() const { return encode(kLinkMagic, addr, id, &secret); }
std::string ShareTicket::link() const { return with_page(to_string()); }
// Keeps the link magic, so from_str gets past the prefix but then fails on the missing secret:
// this text can't open the share.
std::string ShareTicket::origin() const { return with_page(encode(kLinkMagic, addr, id, nullptr)); }

Result<ShareTicket> ShareTicket::from_str(std::string_view text) {
  KV_TRY(Fields f, decode(text, kLinkMagic, true));
  return ShareTicket{std::move(f.addr), std::move(f.id), std::move(f.secret)};
}

std::string EmailShareTicket::to_string() const { return encode(kEmailMagic, addr, id, nullptr); }
std::string EmailShareTicket::link() const { return with_page(to_string()); }

Result<EmailShareTicket> EmailShareTicket::from_str(std::string_view text) {
  KV_TRY(Fields f, decode(text, kEmailMagic, false));
  return EmailShareTicket{std::move(f.addr), std::move(f.id)};
}

p2p::EndpointAddr share_address(const p2p::EndpointAddr& full) {
  // Without any relay the direct addresses are the only way in; otherwise they stay out.
  if (full.relay_urls.empty()) return full;
  return p2p::EndpointAddr{full.id, full.relay_urls, {}};
}

}  // namespace kv::remote::share
