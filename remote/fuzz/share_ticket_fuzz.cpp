// Share links and pairing invites arrive from anyone: pasted, scanned, opened from a web page
// or handed over by the desktop. Whatever reads as a ticket or an invite must write back to a
// text that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/src/share/ticket.h"
#include "remote/src/ticket.h"

namespace share = kv::remote::share;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto link = share::ShareTicket::from_str(text); link.ok()) {
    auto again = share::ShareTicket::from_str(link->link());
    if (!again.ok() || !(*again == *link)) std::abort();
  }
  if (auto email = share::EmailShareTicket::from_str(text); email.ok()) {
    auto again = share::EmailShareTicket::from_str(email->to_string());
    if (!again.ok() || !(*again == *email)) std::abort();
  }
  if (auto invite = kv::remote::Ticket::from_str(text); invite.ok()) {
    auto again = kv::remote::Ticket::from_str(invite->to_string());
    if (!again.ok() || !(*again == *invite)) std::abort();
  }
  return 0;
}
