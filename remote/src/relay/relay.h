#pragma once
// Which relay servers the process uses: the endpoint layer's public relays ("n0") or
// the worker relay service ("worker"), where each endpoint has a URL of its own and a
// listening endpoint is homed only while the computer is signed in to an account.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/src/error.h"
#include "p2p/src/endpoint.h"
#include "p2p/src/relay_proto.h"

namespace kv::remote::relay {

// The worker relay service's built-in address.
inline constexpr const char* kWorkerServiceUrl = "https://relay.kelvarun.net/";
// Signed, followed by the delegate's public key, in a relay-access token (22 characters
// and a NUL); the relay server expects the same tag.
inline constexpr std::string_view kRelayShareTag = p2p::relay_proto::kAccessTag;

class Relays {
 public:
  struct N0 {
    bool operator==(const N0&) const = default;
  };
  struct Worker {
    std::string base;
    bool operator==(const Worker&) const = default;
  };

  static Relays n0() { return Relays(N0{}); }
  static Relays worker() { return Relays(Worker{kWorkerServiceUrl}); }
  // Parses a setting value: "" or "n0", "worker".
  static Result<Relays> from_str(std::string_view text);

  bool is_worker() const { return std::holds_alternative<Worker>(value_); }
  bool operator==(const Relays&) const = default;

  // This endpoint's worker relay URL under `Worker`, none under `N0`.
  std::optional<std::string> url_for(const p2p::EndpointId& id) const;
  // Signed in and on the worker service.
  bool home_on_worker() const;
  // The relay map of a listening endpoint, set before binding.
  p2p::EndpointBuilder& for_home(p2p::EndpointBuilder& builder, const p2p::EndpointId& id,
                                 std::optional<std::string> token) const;
  // The relay map of an endpoint that only dials.
  p2p::EndpointBuilder& for_dialer(p2p::EndpointBuilder& builder) const;
  // The address to dial under this choice.
  p2p::EndpointAddr prepare_dial(p2p::EndpointAddr addr) const;
  // Whether a relay URL of a peer may be dialled and remembered.
  bool may_dial(const p2p::EndpointId& peer, const std::string& url) const;
  // Moves a bound endpoint's home to this choice.
  void move_home(p2p::Endpoint& endpoint, std::optional<std::string> token) const;

 private:
  explicit Relays(std::variant<N0, Worker> v) : value_(std::move(v)) {}
  std::variant<N0, Worker> value_;
};

void set_relays(std::optional<Relays> relays);
// The current choice; before any is set, TARVOLK_RELAY (read on every call) or N0.
Relays relays();
void set_on_account(bool on);
bool on_account();

// The endpoint layer's public relay map.
p2p::RelayMap n0_relays();
// `base` with path "/", no fragment, and the single query pair m=<id hex>.
std::string worker_url(const std::string& base, const p2p::EndpointId& id);
p2p::RelayNode worker_config(const std::string& url, std::optional<std::string> token);
// "KVRELAY1.{signer id hex}.{base64url signature of the tag and the delegate's key}".
std::string share_delegation(const p2p::SecretKey& signer, const p2p::EndpointId& delegate);
// Checks a token for `delegate`; gives the signer's id. Used by the relay server.
Result<p2p::EndpointId> verify_share_delegation(std::string_view token, const p2p::EndpointId& delegate);

// `{:?}` of a text: in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace kv::remote::relay
