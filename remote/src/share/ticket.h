#pragma once
// Share links as text: the share page's address, "#", then a ticket. A link-share ticket
// is "KVSHARE1" and the unpadded base32 of {"addr","id","secret"}; a people-share ticket
// is "KVEMAIL1" and the base32 of {"addr","id"}.

#include <string>
#include <string_view>

#include "core/src/error.h"
#include "p2p/src/endpoint.h"

namespace kv::remote::share {

inline constexpr std::string_view kLinkMagic = "KVSHARE1";
inline constexpr std::string_view kEmailMagic = "KVEMAIL1";
// The web page that receives the ticket in its address's fragment.
inline constexpr std::string_view kSharePage = "https://share.kelvarun.net/s";

struct ShareTicket {
  p2p::EndpointAddr addr;
  std::string id;
  std::string secret;

  std::string to_string() const;
  std::string link() const;
  // The link without its secret: what saved files record as their origin.
  std::string origin() const;
  // A whole link or a bare ticket. Fails "not a Kelvarun share link" or "share link is
  // damaged" (cause: the decoder's or the JSON reader's error, when there is one).
  static Result<ShareTicket> from_str(std::string_view text);
  bool operator==(const ShareTicket&) const = default;
};

struct EmailShareTicket {
  p2p::EndpointAddr addr;
  std::string id;

  std::string to_string() const;
  std::string link() const;
  static Result<EmailShareTicket> from_str(std::string_view text);
  bool operator==(const EmailShareTicket&) const = default;
};

// The address put into tickets: the endpoint's id and relay URLs, no direct addresses.
p2p::EndpointAddr share_address(const p2p::EndpointAddr& full);

}  // namespace kv::remote::share
