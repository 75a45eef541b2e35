#pragma once
// The pairing invite as text: "TARVOLK1", then the unpadded base32 (RFC 4648, upper
// case) of the compact JSON {"addr": <endpoint address>, "code": <invite code>}.

#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.h"
#include "p2p/src/endpoint.h"

namespace kv::remote {

inline constexpr std::string_view kTicketPrefix = "TARVOLK1";

struct Ticket {
  p2p::EndpointAddr addr;
  std::string code;

  std::string to_string() const;
  // Reads a pasted or scanned text: white space anywhere is ignored, letter case too.
  // Fails "not a Kelvarun invite" or "invite is damaged" (cause: the decoder's or
  // the JSON reader's error).
  static Result<Ticket> from_str(std::string_view text);
  bool operator==(const Ticket&) const = default;
};

// A pasted or scanned ticket text without its white space, upper-cased.
std::string packed_ticket_text(std::string_view text);

// RFC 4648 base32 without padding, upper case.
std::string base32_encode(std::string_view bytes);
// Strict: only A-Z and 2-7, no "=", a length some byte string encodes to, and zero
// bits left over in the last character.
Result<std::string> base32_decode(std::string_view text);

}  // namespace kv::remote
