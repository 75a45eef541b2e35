/*
 * Decides which relays an endpoint uses and which relay URLs may be dialled. The setting comes
 * from a process-wide value or the environment; together with the account flag it selects either
 * the shared relay map or a worker URL made for one endpoint id. Builders take that choice at the
 * start, and `move_home` applies it to an existing endpoint, so the account flag has to be set
 * before that call.
 */
#include "remote/src/relay/relay.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "core/src/say.h"
#include "core/src/unicode.h"
#include "p2p/src/relay_proto.h"

namespace kv::remote::relay {
namespace {

std::shared_mutex g_relays_mu;
// No value means that nobody has chosen, and `relays` then looks at the environment.
std::optional<Relays> g_relays;
std::atomic<bool> g_on_account{false};

// A parsed URL, freed on scope exit.
class Url {
 public:
  Url() : h_(curl_url()) {}
  ~Url() { curl_url_cleanup(h_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  bool parse(const std::string& text) { return curl_url_set(h_, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK; }
  // A null `value` removes the part from the URL.
  bool set(CURLUPart part, const char* value) { return curl_url_set(h_, part, value, 0) == CURLUE_OK; }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h_, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }

 private:
  CURLU* h_;
};

// Parsing and printing again evens out spelling, so a host with no path equals the same host
// followed by `/`.
std::optional<std::string> normalized(const std::string& text) {
  Url u;
  if (!u.parse(text)) return std::nullopt;
  return u.get(CURLUPART_URL);
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

Result<Relays> Relays::from_str(std::string_view text) {
  std::string_view v = unicode::trim(text);
  if (v.empty() || v == "n0") return Relays::n0();
  if (v == "worker") return Relays::worker();
  if (v.starts_with("worker:") || v.starts_with("servers:")) {
    return Error("relay setting " + debug_quote(v) + " is only for development builds: use n0 or worker",
                 ErrorKind::InvalidInput);
  }
  return Error("unknown relay setting " + debug_quote(v) + ": use n0 or worker", ErrorKind::InvalidInput);
}

void set_relays(std::optional<Relays> r) {
  std::unique_lock lock(g_relays_mu);
  g_relays = std::move(r);
}

// A value from `set_relays` wins over the environment, and an unusable environment value falls
// back to `n0`. The lock covers only the copy, not the parsing.
Relays relays() {
  {
    std::shared_lock lock(g_relays_mu);
    if (g_relays) return *g_relays;
  }
  const char* env = std::getenv("TARVOLK_RELAY");
  if (!env || !unicode::is_valid_utf8(env)) return Relays::n0();
  auto parsed = Relays::from_str(env);
  if (parsed) return *parsed;
  say_on_stderr("ignoring TARVOLK_RELAY: " + parsed.error().to_string());
  return Relays::n0();
}

void set_on_account(bool on) { g_on_account.store(on); }
bool on_account() { return g_on_account.load(); }

p2p::RelayMap n0_relays() { return p2p::default_relay_map(); }

std::string worker_url(const std::string& base, const p2p::EndpointId& id) {
  Url u;
  if (!u.parse(base)) return base;
  u.set(CURLUPART_PATH, "/");
  u.set(CURLUPART_FRAGMENT, nullptr);
  // Replaces whatever query the base had, so the URL differs for each endpoint id.
  u.set(CURLUPART_QUERY, ("m=" + id.to_hex()).c_str());
  return u.get(CURLUPART_URL).value_or(base);
}

p2p::RelayNode worker_config(const std::string& url, std::optional<std::string> token) {
  return p2p::RelayNode{url, std::move(token)};
}

std::optional<std::string> Relays::url_for(const p2p::EndpointId& id) const {
  if (auto* w = std::get_if<Worker>(&value_)) return worker_url(w->base, id);
  return std::nullopt;
}

bool Relays::home_on_worker() const { return is_worker() && g_on_account.load(); }

p2p::EndpointBuilder& Relays::for_home(p2p::EndpointBuilder& builder, const p2p::EndpointId& id,
                                       std::optional<std::string> token) const {
  // `url_for` has a value here because `home_on_worker` requires the worker setting. The token
  // goes only to the worker.
  if (home_on_worker()) return builder.relay_map({worker_config(*url_for(id), std::move(token))});
  return builder.relay_map(n0_relays());
}

p2p::EndpointBuilder& Relays::for_dialer(p2p::EndpointBuilder& builder) const { return builder.relay_map(n0_relays()); }

p2p::EndpointAddr Relays::prepare_dial(p2p::EndpointAddr addr) const {
  // Addresses that already name a relay keep it.
  if (is_worker() && addr.relay_urls.empty()) addr.relay_urls.insert(*url_for(addr.id));
  return addr;
}

// Accepts https URLs that equal a shared relay or the worker URL of this very peer; a worker URL
// carrying another id in its query is refused. The current setting plays no part.
bool Relays::may_dial(const p2p::EndpointId& peer, const std::string& url) const {
  Url u;
  if (!u.parse(url) || u.get(CURLUPART_SCHEME) != std::optional<std::string>("https")) return false;
  auto text = u.get(CURLUPART_URL);
  for (auto& node : n0_relays()) {
    if (normalized(node.url) == text) return true;
  }
  return normalized(worker_url(kWorkerServiceUrl, peer)) == text;
}

void Relays::move_home(p2p::Endpoint& endpoint, std::optional<std::string> token) const {
  auto url = url_for(endpoint.id());
  if (!url) return;
  if (!home_on_worker()) {
    // New relays go in before the old one comes out, so the endpoint isn't left without any
    // between the steps.
    for (auto& node : n0_relays()) endpoint.insert_relay(node);
    endpoint.remove_relay(*url);
  } else {
    endpoint.insert_relay(worker_config(*url, std::move(token)));
    for (auto& node : n0_relays()) endpoint.remove_relay(node.url);
  }
}

std::string share_delegation(const p2p::SecretKey& signer, const p2p::EndpointId& delegate) {
  return p2p::relay_proto::make_access_token(signer, delegate);
}

Result<p2p::EndpointId> verify_share_delegation(std::string_view token, const p2p::EndpointId& delegate) {
  return p2p::relay_proto::verify_access_token(token, delegate);
}

}  // namespace kv::remote::relay
