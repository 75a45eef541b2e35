/*
 * Passes each controller event to the inner controller and keeps its own round-trip, in-flight and
 * loss figures alongside. Acks feed the round-trip times, and the end of an ack batch publishes
 * that batch's lowest one and corrects the in-flight count. Those figures decide whether a later
 * loss is hidden and whether a send after a pause starts with a fresh inner controller. The pacing
 * cap is recomputed after acks and applied only when metrics are read, so the inner controller
 * never sees it.
 */
#include "remote/src/congestion.h"

#include <algorithm>
#include <limits>
#include <sstream>

namespace kv::remote::congestion {
namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "None";
  std::ostringstream o;
  if constexpr (std::is_same_v<T, Duration>) {
    o << "Some(" << v->count() << "ns)";
  } else if constexpr (std::is_same_v<T, Instant>) {
    o << "Some(" << v->time_since_epoch().count() << ")";
  } else {
    o << "Some(" << *v << ")";
  }
  return o.str();
}

}  // namespace

PacedStartup::PacedStartup(std::unique_ptr<Controller> inner, std::shared_ptr<const Bbr3Config> config, uint16_t mtu)
    : inner_(std::move(inner)), config_(std::move(config)), mtu_(mtu) {}

std::string PacedStartup::debug_text() const {
  std::ostringstream o;
  o << "PacedStartup { inner: " << inner_->debug_text() << ", config: Bbr3Config { initial_window: "
    << opt(config_->initial_window) << " }, mtu: " << mtu_ << ", smoothed_rtt: " << opt(smoothed_rtt_)
    << ", cap: " << opt(cap_) << ", in_flight: " << in_flight_ << ", idle_since: " << opt(idle_since_)
    << ", min_rtt: " << opt(min_rtt_) << ", ack_rtt: " << opt(ack_rtt_) << ", taking_ack_rtt: " << opt(taking_ack_rtt_)
    << ", loss_budget: " << loss_budget_ << " }";
  return o.str();
}

void PacedStartup::update_cap() {
  if (!smoothed_rtt_) return;
  double s = seconds(*smoothed_rtt_);
  if (!(s > 0)) return;
  auto m = inner_->metrics();
  double bw = m.bandwidth_bits ? static_cast<double>(*m.bandwidth_bits) / 8.0 : 0.0;
  double rate_f = kStartupGain * std::max(bw, static_cast<double>(inner_->initial_window()) / s);
  // Converting a double beyond the uint64_t range is undefined, so such a rate is pinned to the
  // maximum.
  uint64_t rate = rate_f >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(rate_f);
  cap_ = cap_ ? std::max(*cap_, rate) : rate;
}

void PacedStartup::on_data_sent(Instant now, uint64_t bytes, uint64_t bytes_in_flight) {
  inner_->on_data_sent(now, bytes, bytes_in_flight);
}

void PacedStartup::on_packet_sent(Instant now, uint64_t bytes, uint64_t packet_number) {
  if (smoothed_rtt_ && idle_since_) {
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (auto rate = inner_->metrics().pacing_rate) {
      limit = static_cast<uint64_t>(seconds(*smoothed_rtt_) * static_cast<double>(*rate));
    }
    // Tested before this packet is counted, so zero means nothing was outstanding. With a pacing
    // rate of 400,000 bytes/s and a 100 ms round trip the limit is at most 40,000; below an
    // initial window of 65,536, that brings a rebuild.
    if (in_flight_ == 0 && now >= *idle_since_ && now - *idle_since_ >= *smoothed_rtt_) {
      limit = std::min(limit, inner_->window());
      if (limit < inner_->initial_window()) {
        inner_ = config_->build(config_, now, mtu_);
        // Must be cleared first, since update_cap would otherwise keep the old, higher value.
        cap_.reset();
        update_cap();
      }
    }
  }
  in_flight_ += bytes;
  idle_since_.reset();
  // Each byte sent earns 0.05 byte of hideable loss. The ceiling stops long sending from saving up
  // too much: a 65,536-byte window and 1,200-byte datagrams allow 8,076.8 bytes.
  loss_budget_ = std::min(loss_budget_ + kLossBudgetRate * static_cast<double>(bytes),
                          kLossBudgetRate * static_cast<double>(inner_->window()) + 4.0 * mtu_);
  inner_->on_packet_sent(now, bytes, packet_number);
}

void PacedStartup::on_window_limited(Instant now) { inner_->on_window_limited(now); }

void PacedStartup::on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited, const RttEstimator& rtt) {
  smoothed_rtt_ = rtt.smoothed ? *rtt.smoothed : rtt.latest;
  min_rtt_ = rtt.min;
  Duration sample = sent > now ? Duration(0) : std::chrono::duration_cast<Duration>(now - sent);
  // Lowest sample of the batch so far; on_packet_lost doesn't use it until on_end_acks publishes
  // it.
  taking_ack_rtt_ = taking_ack_rtt_ ? std::min(*taking_ack_rtt_, sample) : sample;
  inner_->on_ack(now, sent, bytes, app_limited, rtt);
  update_cap();
}

void PacedStartup::on_end_acks(Instant now, uint64_t in_flight, bool app_limited, std::optional<uint64_t> largest) {
  inner_->on_end_acks(now, in_flight, app_limited, largest);
  update_cap();
  if (taking_ack_rtt_) {
    ack_rtt_ = taking_ack_rtt_;
    taking_ack_rtt_.reset();
  }
  // The caller's count replaces the local estimate, ending any drift.
  in_flight_ = in_flight;
  if (in_flight_ == 0) {
    // An idle period keeps its first start time, even when more ack batches end during it.
    if (!idle_since_) idle_since_ = now;
  } else {
    idle_since_.reset();
  }
}

void PacedStartup::on_congestion_event(Instant now, Instant sent, bool persistent, uint64_t lost_bytes) {
  inner_->on_congestion_event(now, sent, persistent, lost_bytes);
}

void PacedStartup::on_packet_lost(uint64_t lost_bytes, uint64_t packet_number, Instant now) {
  in_flight_ = lost_bytes > in_flight_ ? 0 : in_flight_ - lost_bytes;
  bool absorb = false;
  if (min_rtt_ && ack_rtt_) {
    auto m = inner_->metrics();
    // Losses are hidden only while the inner pacing rate is at most twice its bandwidth estimate;
    // faster probing must see its losses.
    if (m.pacing_rate && m.bandwidth_bits && *m.bandwidth_bits > 0 &&
        2.0 * static_cast<double>(*m.bandwidth_bits) / 8.0 >= static_cast<double>(*m.pacing_rate)) {
      // A minimum of 80 ms tolerates 10 ms more, while 20 ms tolerates the 5 ms floor.
      Duration tolerance = std::max<Duration>(*min_rtt_ / 8, std::chrono::milliseconds(5));
      if (*ack_rtt_ <= *min_rtt_ + tolerance && loss_budget_ >= static_cast<double>(lost_bytes)) absorb = true;
    }
  }
  // A hidden loss spends budget and skips the inner on_packet_lost, though it has already left the
  // in-flight count.
  if (absorb) {
    loss_budget_ -= static_cast<double>(lost_bytes);
    return;
  }
  inner_->on_packet_lost(lost_bytes, packet_number, now);
}

void PacedStartup::on_spurious_congestion_event() { inner_->on_spurious_congestion_event(); }

void PacedStartup::on_mtu_update(uint16_t new_mtu) {
  mtu_ = new_mtu;
  inner_->on_mtu_update(new_mtu);
}

void PacedStartup::on_ack_frequency_update(uint64_t threshold, Duration max_ack_delay) {
  inner_->on_ack_frequency_update(threshold, max_ack_delay);
}

uint64_t PacedStartup::window() const { return inner_->window(); }

ControllerMetrics PacedStartup::metrics() const {
  auto m = inner_->metrics();
  if (m.pacing_rate && cap_) m.pacing_rate = std::min(*m.pacing_rate, *cap_);
  return m;
}

// The constructor takes only three members, so any state added to the class must be copied here
// too. The configuration stays shared.
std::unique_ptr<Controller> PacedStartup::clone_box() const {
  auto copy = std::make_unique<PacedStartup>(inner_->clone_box(), config_, mtu_);
  copy->smoothed_rtt_ = smoothed_rtt_;
  copy->cap_ = cap_;
  copy->in_flight_ = in_flight_;
  copy->idle_since_ = idle_since_;
  copy->min_rtt_ = min_rtt_;
  copy->ack_rtt_ = ack_rtt_;
  copy->taking_ack_rtt_ = taking_ack_rtt_;
  copy->loss_budget_ = loss_budget_;
  return copy;
}

uint64_t PacedStartup::initial_window() const { return inner_->initial_window(); }

Bbr::Bbr(std::optional<uint64_t> initial_window, Bbr3Builder bbr3) {
  auto config = std::make_shared<Bbr3Config>();
  config->initial_window = initial_window;
  config->build = std::move(bbr3);
  config_ = std::move(config);
}

std::unique_ptr<Controller> Bbr::build(Instant now, uint16_t current_mtu) const {
  auto inner = config_->build(config_, now, current_mtu);
  // The wrapper gets the same configuration, which it needs to rebuild the inner controller later.
  return std::make_unique<PacedStartup>(std::move(inner), config_, current_mtu);
}

TransportSettings transport_config_builder(Bbr3Builder bbr3) {
  TransportSettings s;
  s.transport.congestion = p2p::TransportConfig::Congestion::Bbr2;
  s.transport.initial_window = 65'536;
  if (bbr3) s.controller_factory = std::make_shared<const Bbr>(65'536, std::move(bbr3));
  return s;
}

p2p::TransportConfig transport_config() { return transport_config_builder().transport; }

}  // namespace kv::remote::congestion
