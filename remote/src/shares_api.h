#pragma once
// What the application shell uses of share links and downloads: the owner's shares as
// the server reports them, the text forms of received links, and the records a
// download hands back. The shell calls only this.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.h"

namespace kv::remote {

// A request for access to a people share.
struct AccessRequest {
  std::string email;
  uint64_t asked_at = 0;
  bool ignored = false;
  bool operator==(const AccessRequest&) const = default;
};

// Someone a people share is for, with the end of their access (Unix seconds).
struct Person {
  std::string email;
  std::optional<uint64_t> until;
  bool operator==(const Person&) const = default;
};

// One share of the owner.
struct Share {
  std::string id;
  std::string path;  // the shared item
  bool people = false;  // a people share (else a link share)
  std::vector<AccessRequest> requests;  // people shares only
  std::string drive;    // the name of the drive holding the item
  bool is_dir = false;
  uint64_t created = 0;  // Unix seconds
  uint64_t expires = 0;  // link shares
  std::vector<Person> people_list;  // people shares

  // The last "/"-separated part of the path.
  std::string name() const {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  bool operator==(const Share&) const = default;
};

// A received link share ("...#KVSHARE1...") and a people share ("...#KVEMAIL1...").
struct ShareTicket {
  std::string text;
  std::string id;  // the share's id
  bool operator==(const ShareTicket&) const = default;
};
struct EmailShareTicket {
  std::string text;
  std::string id;  // the share's id
  bool operator==(const EmailShareTicket&) const = default;
};
using ShareLink = std::variant<ShareTicket, EmailShareTicket>;

// A finished download.
struct Downloaded {
  std::string name;
  std::string path;
  // Entries of a folder left out because their names can't be used here.
  size_t skipped = 0;
};

// The text forms of share links.
class ShareLinks {
 public:
  virtual ~ShareLinks() = default;
  virtual Result<ShareTicket> share_ticket_from_str(std::string_view text) = 0;
  virtual Result<EmailShareTicket> email_ticket_from_str(std::string_view text) = 0;
};

}  // namespace kv::remote
