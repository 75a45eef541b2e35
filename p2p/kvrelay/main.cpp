// kvrelay: a relay and address-lookup server for peer-to-peer endpoints. Endpoints
// prove their id by signing a challenge, may present an access token, and exchange
// datagrams by id; they publish signed records of where they can be reached, and
// anyone may resolve an id to its newest valid record.

#include <signal.h>

#include <charconv>
#include <cstring>
#include <iostream>
#include <string>

#include "p2p/src/relay_server.h"

namespace {

// A raw string, so quotes and line breaks print as they stand. The defaults quoted in it are plain
// text, not read from LookupLimits or RelayLimits, so a changed default or range has to be changed
// here as well.
constexpr const char* kUsage = R"(usage: kvrelay --listen HOST:PORT --cert CERT.pem --key KEY.pem [options]

Relays datagrams between peer-to-peer endpoints that cannot reach each other directly,
and answers address lookups: endpoints publish where they can be reached (their home
relay and direct addresses, signed with their key), and dialling computers resolve an
endpoint id to its newest record. One server does both on one TCP port.

  --listen HOST:PORT       address to listen on, e.g. 0.0.0.0:443 or [::]:443
  --cert CERT.pem          the server's certificate chain (PEM), valid for the name or
                           address the endpoints are given
  --key KEY.pem            the certificate's private key (PEM)
A source is an IPv4 address or an IPv6 /64; an IPv6 /48 as a whole may hold and spend four
times what one source may.

  --max-records N          lookup records kept in all (default 100000; one per endpoint,
                           each at most 1.7 KiB); past it a newcomer takes the place of
                           an expired record, else of a record of the source that holds
                           the most: one never looked up, else the one that expires
                           soonest
  --records-per-source N   lookup records one source keeps (default 256); past it the
                           source's own records make room
  --max-ttl SECONDS        longest validity a record may ask for (default 86400)
  --publish-burst N        valid publishes one source may make at once (default 64); a
                           record is checked only while its source may publish
  --publish-interval MS    milliseconds in which one source earns one more publish
                           (default 5000)
  --max-connections N      open connections in all (default 60000, and always below the
                           open-file limit)
  --connections-per-source N
                           open connections from one source (default 1000)
                           Past either bound a newcomer takes the place of a connection
                           of the source that holds the most: first one that has not said
                           who it is, has asked no lookup for 10 seconds or was refused,
                           else its newest. One that would replace a connection of any
                           other kind does so only once it has paid for its handshake;
                           until then it waits among at most 16 such newcomers.
  --handshake-burst N      TLS handshakes one source may start at once (default 64)
  --handshake-interval MS  milliseconds in which one source earns one more handshake
                           (default 250; 0: no limit)
  --total-handshake-burst N
                           TLS handshakes all sources together may start at once
                           (default 2000; 0: no such limit)
  --total-handshake-rate N handshakes all sources together earn a second (default 1000)
  --handshake-time SECONDS time a connection has to finish TLS and send its hello or
                           first lookup request (default 10)
  --idle-time SECONDS      time a connection may then pass without sending a byte
                           (default 600)
  --help                   this text

What waits for one connection is bounded (256 KiB): a client that asks without reading is
read no more until it reads, and datagrams relayed to an endpoint that doesn't keep up are
dropped, from the sources that send it the most first (however many connections each
has). A connection that publishes more than 4 records not signed by their key is refused,
and closed within 10 seconds whatever it goes on sending.

Endpoints name the server as https://HOST:PORT/ in KV_P2P_RELAYS (relays) and
KV_P2P_LOOKUP (lookup servers; the relays when unset). It stops on SIGINT or SIGTERM, and
on SIGUSR1 prints a line of counters (connections, endpoints, records, frames taken,
handshakes, signature checks, dropped datagrams) on its standard output.
)";

// Succeeds only when the whole text is one decimal number that fits 64 bits. from_chars takes no
// leading space or sign, and stops at the first character that is no digit: for "250ms" it stops
// at the m, end isn't the end of the text, and the result is false. Empty text fails too. By then
// out may already hold 250, so it counts only when the result is true.
bool parse_number(const std::string& text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// Exit status 2 means the command line was refused, 1 that the server couldn't start, and 0 that
// help was printed or the server stopped on a signal. An option given twice keeps its last value.
int main(int argc, char** argv) {
  std::string listen, cert, key;
  kv::p2p::LookupLimits limits;
  kv::p2p::RelayLimits relay;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Tested before the check for a value, since help is the one option that takes none. It acts
    // as soon as it is reached, so an error in an earlier option is reported instead.
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Comes before the name is looked at, so an unknown option at the very end is also told that
    // it needs a value.
    if (i + 1 >= argc) {
      std::cerr << "kvrelay: " << a << " needs a value\n";
      return 2;
    }
    // The next argument is consumed whatever it looks like: after --cert, a following --key is
    // taken as the certificate's path.
    std::string value = argv[++i];
    uint64_t n = 0;
    // Tried on every value, also for options that take text. A failure matters only in the
    // branches that ask for number.
    bool number = parse_number(value, n);
    // Names every option that takes a number, and has to be kept in step with the chain below. One
    // missing here would still work with a good value, but a bad value would be reported as an
    // unknown option.
    const bool bounded = a == "--max-records" || a == "--records-per-source" || a == "--max-ttl" ||
                         a == "--publish-burst" || a == "--publish-interval" || a == "--max-connections" ||
                         a == "--connections-per-source" || a == "--handshake-burst" ||
                         a == "--handshake-interval" || a == "--handshake-time" || a == "--idle-time" ||
                         a == "--total-handshake-burst" || a == "--total-handshake-rate";
    // A numeric option matches its branch only if its value passes that branch's checks; otherwise
    // it falls through to the bounded branch and exits with 2. So --idle-time 604800 is taken,
    // while 604801 ends up where a word would. The UINT32_MAX check keeps the cast for
    // publish_burst from dropping high bits: 4294967296 would become 0.
    if (a == "--listen") listen = value;
    else if (a == "--cert") cert = value;
    else if (a == "--key") key = value;
    else if (a == "--max-records" && number) limits.max_records = n;
    else if (a == "--records-per-source" && number) limits.max_per_source = n;
    else if (a == "--max-ttl" && number) limits.max_ttl = std::chrono::seconds(n);
    else if (a == "--publish-burst" && number && n <= UINT32_MAX) limits.publish_burst = static_cast<uint32_t>(n);
    else if (a == "--publish-interval" && number) limits.publish_interval = std::chrono::milliseconds(n);
    else if (a == "--max-connections" && number) relay.max_connections = n;
    else if (a == "--connections-per-source" && number) relay.max_per_source = n;
    else if (a == "--handshake-burst" && number && n <= UINT32_MAX) relay.handshake_burst = double(n);
    else if (a == "--handshake-interval" && number) relay.handshake_interval = std::chrono::milliseconds(n);
    else if (a == "--total-handshake-burst" && number && n <= UINT32_MAX) relay.total_handshake_burst = double(n);
    else if (a == "--total-handshake-rate" && number && n <= UINT32_MAX) relay.total_handshake_rate = double(n);
    else if (a == "--handshake-time" && number && n <= 86400) relay.handshake_time = std::chrono::seconds(n);
    else if (a == "--idle-time" && number && n <= 86400 * 7) relay.idle_time = std::chrono::seconds(n);
    else if (bounded) {
      std::cerr << "kvrelay: " << a << " needs a whole number, not \"" << value << "\"\n";
      return 2;
    } else {
      std::cerr << "kvrelay: unknown option " << a << " (see kvrelay --help)\n";
      return 2;
    }
  }
  // Checked after the loop, so the options may come in any order. An empty value counts as one not
  // given.
  if (listen.empty() || cert.empty() || key.empty()) {
    std::cerr << "usage: kvrelay --listen HOST:PORT --cert CERT.pem --key KEY.pem (see kvrelay --help)\n";
    return 2;
  }
  // These signals are taken by sigwait below instead of by handlers, so the code that answers them
  // is ordinary code, free to print and to stop the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  // Has to come before the server starts: threads inherit the mask of the thread that creates
  // them, and one that left these signals open could get SIGTERM with its default action, ending
  // the process without stop(). A signal that arrives during the start stays pending until sigwait
  // takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto server = kv::p2p::RelayServer::start(listen, cert, key, limits, kv::system_clock(), relay);
  if (!server) {
    std::cerr << "kvrelay: " << server.error().to_string() << "\n";
    return 1;
  }
  // std::endl flushes, so a program that reads this through a pipe sees the line at once and knows
  // the server has started.
  std::cout << "listening on port " << (*server)->port() << std::endl;
  // Only SIGUSR1 keeps the loop going; SIGINT, SIGTERM or a failing sigwait leads on to stop().
  // Several SIGUSR1 that arrive while one is pending merge into one, and print one line.
  for (int sig = 0; sigwait(&set, &sig) == 0 && sig == SIGUSR1;) {
    auto& s = **server;
    // The counters are read one after another, not as one snapshot, so they may disagree slightly
    // while traffic goes on.
    std::cout << "{\"connections\":" << s.connections() << ",\"endpoints\":" << s.clients()
              << ",\"records\":" << s.lookup().size() << ",\"frames\":" << s.frames_received()
              << ",\"handshakes\":" << s.handshakes() << ",\"signature_checks\":" << s.signature_checks()
              << ",\"dropped\":" << s.dropped() << "}" << std::endl;
  }
  (*server)->stop();
  return 0;
}
