// The public endpoint: addresses, the builder that binds the socket, dialling, and the
// relay map.

#include "p2p/src/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "p2p/src/endpoint_internal.h"

namespace kv::p2p {

// Turns builder settings into a running endpoint, dials peers, and reports addresses, relays and
// what is known of a peer. EndpointBuilder only collects values; bind copies them into an
// EndpointCore, opens and binds the socket, starts the core and wraps it in an Endpoint. The
// core's connections belong to its strand, so connect runs its whole body there and close sends
// its work there, while the relay list and the peer table have mutexes and can be read from other
// threads. During a dial, the attempts and the lookup's answer wake one shared Signal, and the
// dial then looks at their state afresh.
uint64_t now_ns() {
  // This is the timers' own clock, so to_time_point can turn such a value straight back into a
  // deadline: both count nanoseconds from the same epoch.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(asio::steady_timer::clock_type::now().time_since_epoch())
          .count());
}

// ---- addresses ----

Sockaddr Sockaddr::from(const SocketAddr& addr) {
  Sockaddr s;
  std::memcpy(&s.storage, addr.data(), addr.size());
  s.len = static_cast<socklen_t>(addr.size());
  return s;
}

SocketAddr Sockaddr::to_endpoint() const {
  SocketAddr ep;
  // The length must be that of an IPv4 or IPv6 socket address, as from() stores it, because the
  // bytes are copied before resize checks it.
  std::memcpy(ep.data(), &storage, len);
  ep.resize(len);
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d.
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
    return SocketAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port());
  }
  return ep;
}

// The brackets keep an IPv6 address's own colons apart from the port's, as parse_socket_addr
// expects. connect also uses this text to recognise an address it has tried.
std::string to_string(const SocketAddr& addr) {
  if (addr.address().is_v6()) return "[" + addr.address().to_string() + "]:" + std::to_string(addr.port());
  return addr.address().to_string() + ":" + std::to_string(addr.port());
}

// Splits the text into host and port, then checks both at once, so a bad host and a bad port give
// the same InvalidInput error. The host must be a literal address: make_address resolves no names.
Result<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size test comes before the index, so text that ends in ']' is refused without reading
    // past it. For "[x]:80", close is 2: the host is the one character from 1, and the port starts
    // at 4.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error("invalid socket address \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
    }
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Error("invalid socket address \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
    }
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  char* end = nullptr;
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  // strtoul leaves end at the first character it didn't take, so "80x" fails on the 'x'. An empty
  // port would pass that test with the value 0, hence its own check, and a number too large for
  // unsigned long comes back as the largest one, which is also above 65535.
  if (ec || port.empty() || *end != '\0' || p > 65535) {
    return Error("invalid socket address \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
  }
  return SocketAddr(ip, static_cast<uint16_t>(p));
}

RelayMap default_relay_map() {
  RelayMap map;
  const char* env = std::getenv("KV_P2P_RELAYS");
  // Only an unset variable selects the built-in list; one that is set but empty gives an empty
  // map.
  std::string list = env ? env : "https://relay-eu.kelvarun.net./,https://relay-us.kelvarun.net./";
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    // Without this, npos + 1 would wrap to 0 and the loop would never end. For "a,b" start goes 0,
    // 2, 4 and stops past the size of 3; empty pieces, as after a trailing comma, are skipped.
    if (comma == std::string::npos) comma = list.size();
    std::string url = list.substr(start, comma - start);
    if (!url.empty()) map.push_back(RelayNode{url, std::nullopt});
    start = comma + 1;
  }
  return map;
}

std::vector<std::string> default_lookup_servers() {
  std::vector<std::string> out;
  const char* env = std::getenv("KV_P2P_LOOKUP");
  if (!env) {
    // With no lookup list of its own, the layer follows KV_P2P_RELAYS, so changing the relays
    // there moves the lookup servers too.
    for (auto& r : default_relay_map()) out.push_back(r.url);
    return out;
  }
  std::string list = env;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string url = list.substr(start, comma - start);
    if (!url.empty()) out.push_back(url);
    start = comma + 1;
  }
  return out;
}

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::Application:
      return "closed by peer: " + (reason.empty() ? std::string("no reason") : reason) + " (code " +
             std::to_string(code) + ")";
    case Kind::Transport:
      return "connection lost: transport error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::LocallyClosed:
      return "connection closed here" + (reason.empty() ? std::string() : ": " + reason);
    case Kind::TimedOut:
      return "connection timed out";
    case Kind::Reset:
      return "connection reset by peer";
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  // Reached only if kind holds none of the enumerators, since each case above returns.
  return "connection closed";
}

// ---- builder ----

EndpointBuilder& EndpointBuilder::secret_key(SecretKey key) {
  // Without this call, bind generates a new key each time.
  key_ = std::move(key);
  return *this;
}
EndpointBuilder& EndpointBuilder::transport(TransportConfig config) {
  transport_ = config;
  return *this;
}
EndpointBuilder& EndpointBuilder::relay_map(RelayMap relays) {
  relays_ = std::move(relays);
  return *this;
}
EndpointBuilder& EndpointBuilder::alpn(std::string alpn, ProtocolHandler handler) {
  // A second handler for the same name replaces the first.
  protocols_[std::move(alpn)] = std::move(handler);
  return *this;
}
EndpointBuilder& EndpointBuilder::bind_addr(SocketAddr addr) {
  bind_addr_ = addr;
  return *this;
}
EndpointBuilder& EndpointBuilder::lookup(std::vector<std::string> servers) {
  lookup_ = std::move(servers);
  return *this;
}
EndpointBuilder& EndpointBuilder::public_preset() {
  // Both lists replace what was set before, and the environment is read at this call, not at bind.
  relays_ = default_relay_map();
  lookup_ = default_lookup_servers();
  return *this;
}
EndpointBuilder& EndpointBuilder::clock(Clock& clock) {
  // Only the pointer is kept, so the clock must outlive the endpoint.
  clock_ = &clock;
  return *this;
}

EndpointBuilder& EndpointBuilder::trusted(std::function<bool(const EndpointId&)> trusts) {
  trusted_ = std::move(trusts);
  return *this;
}

// Settings are copied rather than moved, so the builder keeps them for another bind. They are all
// in place before start is called, and an Endpoint exists only once every step that can return an
// error has passed.
Result<std::shared_ptr<Endpoint>> EndpointBuilder::bind(asio::any_io_executor executor) {
  auto core = std::make_shared<EndpointCore>(executor, key_ ? *key_ : SecretKey::generate());
  core->transport = transport_;
  core->relays = relays_;
  core->clock = clock_;
  core->trusted = trusted_;
  core->protocols = protocols_;
  for (auto& [name, h] : protocols_) core->alpn_list.push_back(name);
  KV_CHECK(core->init_tls());
  asio::error_code ec;
  auto proto = bind_addr_.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
  // Opened here rather than by Asio, so that no child the program starts inherits it.
  int raw = ::socket(proto.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (raw < 0) return Error::from_errno(errno, "couldn't open a UDP socket");
  // On success the Asio socket owns the descriptor and closes it; on failure it is still this
  // function's to close.
  core->socket.assign(proto, raw, ec);
  if (ec) {
    ::close(raw);
    return Error::from_errno(ec.value(), "couldn't open a UDP socket");
  }
  core->v6 = bind_addr_.address().is_v6();
  // This has to come before bind, as the system doesn't let it change afterwards. With it off, one
  // IPv6 socket also carries IPv4, whose peers to_endpoint turns back into plain IPv4 addresses.
  if (core->v6) core->socket.set_option(asio::ip::v6_only(false), ec);
  core->socket.bind(bind_addr_, ec);
  if (ec) return Error::from_errno(ec.value(), "couldn't bind UDP " + to_string(bind_addr_));
  int fd = core->socket.native_handle();
  int size = 8 << 20;
  // Large buffers keep bursts from being dropped; the forced forms pass the system limit when allowed.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // Receive a burst of equal datagrams as one (split again in the receive loop): far fewer
  // trips through the kernel per packet. Kernels without it deliver datagrams one by one.
  int one = 1;
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  core->socket.non_blocking(true, ec);
  // Read back after binding, because port 0 lets the system choose; own_addr needs the real port.
  core->local = Sockaddr::from(core->socket.local_endpoint(ec));
  core->start();
  // The lookup service first: the relay clients tell it when a relay admits this
  // endpoint again.
  if (!lookup_.empty()) {
    // The core owns the service, so a shared pointer captured here would make a cycle and neither
    // would ever be freed.
    core->lookup = std::make_unique<LookupService>(lookup_, core->key, *clock_,
                                                   [raw = core.get()] { return raw->own_addr(); });
  }
  for (auto& r : core->relays) core->relay_client(r.url, r.token, true);
  if (core->lookup) core->lookup->start();
  return std::shared_ptr<Endpoint>(new Endpoint(core));
}

// ---- Endpoint ----

Endpoint::~Endpoint() { close(); }

// These references point into the core and last only as long as it does.
const EndpointId& Endpoint::id() const { return core_->id; }
const SecretKey& Endpoint::secret_key() const { return core_->key; }
SocketAddr Endpoint::local_addr() const { return core_->local.to_endpoint(); }

// The home relay is simply the first in the list, so removing it makes the next one home.
std::optional<std::string> Endpoint::home_relay() const {
  std::lock_guard lock(core_->relay_mu);
  if (core_->relays.empty()) return std::nullopt;
  return core_->relays.front().url;
}

RelayMap Endpoint::relay_map() const {
  std::lock_guard lock(core_->relay_mu);
  return core_->relays;
}

EndpointAddr Endpoint::addr() const { return core_->own_addr(); }

std::vector<std::string> Endpoint::lookup_servers() const {
  return core_->lookup ? core_->lookup->servers() : std::vector<std::string>{};
}

// Gives one relay, the home one, and either the address the socket is bound to or, for a wildcard
// bind, the addresses of the interfaces that are up, joined with the socket's port. If the
// interfaces can't be listed, the id and relay are returned alone.
EndpointAddr EndpointCore::own_addr() const {
  EndpointAddr a;
  a.id = id;
  {
    std::lock_guard lock(relay_mu);
    if (!relays.empty()) a.relay_urls.insert(relays.front().url);
  }
  SocketAddr local = this->local.to_endpoint();
  if (!local.address().is_unspecified()) {
    a.direct.insert(local);
    return a;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return a;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may carry no address at all, so the pointer is tested before its family
    // is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // The system keeps the address in network byte order, while address_v4 takes an integer in
      // host order.
      a.direct.insert(SocketAddr(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), local.port()));
    } else if (i->ifa_addr->sa_family == AF_INET6 && v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // A link-local address means nothing to a peer without the interface it belongs to, which
      // isn't part of what is given out.
      if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a.direct.insert(SocketAddr(asio::ip::address_v6(b), local.port()));
    }
  }
  ::freeifaddrs(list);
  return a;
}

// Dials everything known at once, then loops: take in the lookup's answer, look for a winner, give
// up if nothing can still succeed, else wait for the signal. Failure is reported only when the
// lookup has answered and no attempt is still under way.
asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  auto core = core_;
  // Only pointers go into the closure: g++ 12 may move closure temporaries of a
  // coroutine bitwise, which breaks self-referencing members (short strings, sets).
  auto args = std::make_shared<std::pair<EndpointAddr, std::string>>(std::move(addr), std::move(alpn));
  auto body = [core, args]() -> asio::awaitable<Result<Connection>> {
        const EndpointAddr& addr = args->first;
        const std::string& alpn = args->second;
        if (core->closed) co_return Error("endpoint closed");
        if (addr.id == core->id) co_return Error("can't dial this endpoint's own id");
        core->note_dialled(addr.id);
        // Direct addresses and relay paths race; the first handshake to complete wins.
        // What the lookup finds joins the race when it comes.
        auto signal = std::make_shared<Signal>();
        std::vector<std::shared_ptr<ConnCore>> attempts;
        std::optional<Error> first_error;
        std::set<std::string> tried;  // direct addresses and relay URLs
        // Run for the caller's address, the lookup's and this endpoint's own relays, with `tried`
        // keeping an overlap from being dialled twice. The id is always the one the caller asked
        // for, not a.id, so a lookup's answer can add places to try but can't change whose key is
        // expected.
        auto try_addr = [&](const EndpointAddr& a) {
          std::vector<Sockaddr> targets;
          for (auto& target : a.direct) {
            if (!tried.insert(to_string(target)).second) continue;
            auto t = core->direct_target(target);
            if (t) targets.push_back(*t);
            else if (!first_error) first_error = t.error();
          }
          for (auto& url : a.relay_urls) {
            if (!tried.insert(url).second) continue;
            if (core->relay_client(url, std::nullopt, true)) targets.push_back(core->relay_addr(url, addr.id));
          }
          for (auto& target : targets) {
            // Nothing suspends between the dial and storing its signal, so on the strand no
            // progress can slip in between; the loop also checks each attempt's state before it
            // first waits.
            auto c = core->dial(target, addr.id, alpn);
            if (!c) {
              if (!first_error) first_error = c.error();
              continue;
            }
            (*c)->dial_signal = signal;
            attempts.push_back(*c);
          }
        };
        // By id alone, the peer may also be homed on any of this endpoint's relays.
        const bool id_only = addr.relay_urls.empty() && addr.direct.empty();
        auto try_own_relays = [&] {
          // The URLs are copied out so that relay_mu is free again before try_addr reaches
          // relay_client, whose table is under the same mutex.
          EndpointAddr own{addr.id, {}, {}};
          {
            std::lock_guard lock(core->relay_mu);
            for (auto& r : core->relays) own.relay_urls.insert(r.url);
          }
          try_addr(own);
        };
        try_addr(addr);
        struct Asked {
          bool answered = false;
          bool used = false;
          std::optional<EndpointAddr> found;
        };
        // Shared with the callback, because the answer may come after the dial has returned.
        auto asked = std::make_shared<Asked>();
        if (core->lookup) {
          std::weak_ptr<EndpointCore> weak = core;
          core->lookup->resolve(addr.id, [weak, strand = core->strand, asked,
                                          signal](std::optional<EndpointAddr> found) {
            // Posted so that the answer and the signal are touched on the strand, whatever thread
            // the callback runs on. The weak pointer keeps an outstanding lookup from holding the
            // endpoint alive.
            asio::post(strand, [weak, asked, signal, found = std::move(found)] {
              if (!weak.lock()) return;
              asked->answered = true;
              asked->found = found;
              signal->notify();
            });
          });
        } else {
          asked->answered = true;
        }
        for (;;) {
          if (core->closed) {
            for (auto& c : attempts) c->dial_signal.reset();
            co_return Error("endpoint closed");
          }
          // The answer is used once, and before the attempts are scanned, so that those it starts
          // count as pending in this same pass. An empty answer also counts, and lets a dial by id
          // alone go on to the own relays.
          if (asked->answered && !asked->used) {
            asked->used = true;
            if (asked->found) {
              core->note_found(*asked->found);
              try_addr(*asked->found);
            }
            if (id_only) try_own_relays();
          }
          std::shared_ptr<ConnCore> winner;
          // An unanswered lookup keeps the dial alive even when every address tried so far has
          // failed.
          bool pending = !asked->answered;
          for (auto& c : attempts) {
            // Open alone isn't enough: until the server confirms the handshake, it may still end
            // the connection. Such an attempt counts as pending below.
            if (c->state == ConnCore::State::Open && c->handshake_confirmed) {
              winner = c;
              break;
            }
            if (c->state == ConnCore::State::Handshaking || c->state == ConnCore::State::Open) pending = true;
          }
          if (winner) {
            // The signals are dropped first, so closing the losers doesn't wake a dial that is
            // over. If several are confirmed by the same pass, the one dialled earliest is kept.
            for (auto& c : attempts) {
              c->dial_signal.reset();
              if (c != winner) c->close_app(0, "");
            }
            // It holds a null pointer, yet its deleter still runs when the last copy goes, which
            // is how dropping the last Connection handle closes the connection. The close is
            // posted because handles may be dropped on any thread and close_app belongs to the
            // strand.
            auto keep = std::shared_ptr<void>(
                nullptr, [winner](void*) { asio::post(winner->ep->strand, [winner] { winner->close_app(0, ""); }); });
            co_return Connection(winner, keep);
          }
          if (!pending) {
            for (auto& c : attempts) c->dial_signal.reset();
            if (!attempts.empty()) {
              co_return Error("couldn't connect to " + addr.id.short_text() + ": " + attempts.back()->failure_text());
            }
            // No attempt was even started here, so the first refusal explains the failure; with no
            // refusal either, there was nothing to dial.
            co_return first_error ? *first_error
                                  : Error("no address to reach " + addr.id.short_text(), ErrorKind::NotFound);
          }
          co_await signal->wait();
        }
      };
  auto result = co_await on_strand<Result<Connection>>(core->strand, body);
  co_return result;
}

std::optional<RemoteInfo> Endpoint::remote_info(const EndpointId& id) const {
  std::lock_guard lock(core_->info_mu);
  auto it = core_->peer_paths.find(id);
  if (it == core_->peer_paths.end()) return std::nullopt;
  RemoteInfo info;
  info.id = id;
  for (auto& [addr, path] : it->second) {
    // An address with no live connection is listed as inactive; relays are told from "ip:port"
    // texts by their URL prefix.
    info.addrs.push_back(RemoteInfo::Address{addr, addr.starts_with("https://"), path.live == 0});
  }
  return info;
}

void Endpoint::insert_relay(RelayNode node) {
  bool restart = false;
  {
    std::lock_guard lock(core_->relay_mu);
    bool found = false;
    for (auto& r : core_->relays) {
      if (r.url == node.url) {
        // Compared before the entry is overwritten. Replacing it in place keeps its position, so a
        // new token for the home relay leaves it home.
        restart = r.token != node.token;
        r = node;
        found = true;
      }
    }
    if (!found) core_->relays.push_back(node);
  }
  // A relay joined with another token is joined afresh.
  if (restart) core_->stop_relay(node.url);
  // Called with relay_mu released, and after any old client was stopped, so that the new token
  // takes effect.
  core_->relay_client(node.url, node.token, true);
  if (core_->lookup) core_->lookup->poke();
}

void Endpoint::remove_relay(const std::string& url) {
  {
    std::lock_guard lock(core_->relay_mu);
    // Taken off the list before its client is stopped, so a dial that reads the list from now on
    // no longer picks it.
    std::erase_if(core_->relays, [&](const RelayNode& r) { return r.url == url; });
  }
  core_->stop_relay(url);
  if (core_->lookup) core_->lookup->poke();
}

namespace {

// Whether the calling thread runs `ex`'s handlers: what it waits for on `ex` may be queued
// behind itself.
bool runs_on_this_thread(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (auto* pool = ex.target<asio::thread_pool::executor_type>()) return pool->running_in_this_thread();
  // For other executor types this can't be told, so close may wait its full second there.
  return false;
}

}  // namespace

void Endpoint::close() {
  // The exchange lets exactly one caller do the work; later calls, the destructor's included,
  // return at once without waiting for it.
  if (!core_ || core_->closed.exchange(true)) return;
  auto core = core_;
  // Done here on the strand, and on a thread of its executor while the strand is free.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  // The handler holds the core and the promise itself, so it can still finish after the wait below
  // has timed out and the Endpoint is gone.
  asio::dispatch(core->strand, [core, done] {
    core->close_all();
    done->set_value();
  });
  // A thread of the executor doesn't wait: the strand's turn may be queued behind it, and
  // the close packets leave all the same once it goes on.
  if (core->live_conns.load() == 0 || runs_on_this_thread(core->strand.get_inner_executor())) return;
  // Wait (briefly) for the close packets to leave, so that a closing program still says goodbye.
  f.wait_for(std::chrono::seconds(1));
}

bool Endpoint::is_closed() const { return core_->closed; }

}  // namespace kv::p2p
