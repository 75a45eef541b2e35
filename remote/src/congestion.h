#pragma once
// Transport settings of every endpoint, and `PacedStartup`: a congestion controller
// that leaves an inner BBR3 controller in charge of the window and pacing, and adds
// three rules: a cap on the reported pacing rate, a bounded share of losses hidden
// while no queue builds, and a fresh inner controller after an idle period.
//
// ngtcp2 0.12 takes no controller from outside (only its built-in Reno, Cubic, BBR and
// BBR v2), so the transport runs on its BBR v2; `PacedStartup` is written against the
// controller interface below and driven by the inner controller it is given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "p2p/src/endpoint.h"

namespace kv::remote::congestion {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

struct RttEstimator {
  std::optional<Duration> smoothed;  // none before the first sample
  Duration latest{0};
  Duration min{0};
};

struct ControllerMetrics {
  uint64_t congestion_window = 0;
  std::optional<uint64_t> pacing_rate;     // bytes per second
  std::optional<uint64_t> bandwidth_bits;  // bits per second
  bool operator==(const ControllerMetrics&) const = default;
};

// The controller interface: 16 operations, called one at a time by the connection.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual std::string debug_text() const = 0;                                                       // 1
  virtual void on_data_sent(Instant now, uint64_t bytes, uint64_t bytes_in_flight) = 0;            // 2
  virtual void on_packet_sent(Instant now, uint64_t bytes, uint64_t packet_number) = 0;            // 3
  virtual void on_window_limited(Instant now) = 0;                                                 // 4
  virtual void on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited, const RttEstimator& rtt) = 0;  // 5
  virtual void on_end_acks(Instant now, uint64_t in_flight, bool app_limited,
                           std::optional<uint64_t> largest_acked) = 0;                             // 6
  virtual void on_congestion_event(Instant now, Instant sent, bool persistent, uint64_t lost_bytes) = 0;  // 7
  virtual void on_packet_lost(uint64_t lost_bytes, uint64_t packet_number, Instant now) = 0;       // 8
  virtual void on_spurious_congestion_event() = 0;                                                 // 9
  virtual void on_mtu_update(uint16_t new_mtu) = 0;                                                // 10
  virtual void on_ack_frequency_update(uint64_t ack_eliciting_threshold, Duration max_ack_delay) = 0;  // 11
  virtual uint64_t window() const = 0;                                                             // 12
  virtual ControllerMetrics metrics() const = 0;                                                   // 13
  virtual std::unique_ptr<Controller> clone_box() const = 0;                                       // 14
  virtual uint64_t initial_window() const = 0;                                                     // 15
  virtual Controller* as_any() = 0;                                                                // 16
};

struct Bbr3Config;
// Builds a BBR3 controller from its configuration, the time and the datagram size.
using Bbr3Builder =
    std::function<std::unique_ptr<Controller>(const std::shared_ptr<const Bbr3Config>&, Instant, uint16_t)>;

// BBR3's configuration, shared by every controller built from it.
struct Bbr3Config {
  std::optional<uint64_t> initial_window;  // none: BBR3's own default
  Bbr3Builder build;
};

class PacedStartup : public Controller {
 public:
  static constexpr double kStartupGain = 2.773;
  static constexpr double kLossBudgetRate = 0.05;

  PacedStartup(std::unique_ptr<Controller> inner, std::shared_ptr<const Bbr3Config> config, uint16_t mtu);

  std::string debug_text() const override;
  void on_data_sent(Instant now, uint64_t bytes, uint64_t bytes_in_flight) override;
  void on_packet_sent(Instant now, uint64_t bytes, uint64_t packet_number) override;
  void on_window_limited(Instant now) override;
  void on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited, const RttEstimator& rtt) override;
  void on_end_acks(Instant now, uint64_t in_flight, bool app_limited, std::optional<uint64_t> largest_acked) override;
  void on_congestion_event(Instant now, Instant sent, bool persistent, uint64_t lost_bytes) override;
  void on_packet_lost(uint64_t lost_bytes, uint64_t packet_number, Instant now) override;
  void on_spurious_congestion_event() override;
  void on_mtu_update(uint16_t new_mtu) override;
  void on_ack_frequency_update(uint64_t ack_eliciting_threshold, Duration max_ack_delay) override;
  uint64_t window() const override;
  ControllerMetrics metrics() const override;
  std::unique_ptr<Controller> clone_box() const override;
  uint64_t initial_window() const override;
  Controller* as_any() override { return this; }

  // For tests and diagnostics.
  const Controller& inner() const { return *inner_; }
  std::optional<uint64_t> cap() const { return cap_; }
  double loss_budget() const { return loss_budget_; }
  uint64_t in_flight() const { return in_flight_; }
  uint16_t mtu() const { return mtu_; }

 private:
  void update_cap();

  std::unique_ptr<Controller> inner_;
  std::shared_ptr<const Bbr3Config> config_;
  uint16_t mtu_;
  std::optional<Duration> smoothed_rtt_;
  std::optional<uint64_t> cap_;
  uint64_t in_flight_ = 0;
  std::optional<Instant> idle_since_;
  std::optional<Duration> min_rtt_;
  std::optional<Duration> ack_rtt_;
  std::optional<Duration> taking_ack_rtt_;
  double loss_budget_ = 0.0;
};

// The controller factory: BBR3 with an optional initial window, wrapped in PacedStartup.
class Bbr {
 public:
  Bbr(std::optional<uint64_t> initial_window, Bbr3Builder bbr3);
  std::unique_ptr<Controller> build(Instant now, uint16_t current_mtu) const;
  std::optional<uint64_t> initial_window() const { return config_->initial_window; }

 private:
  std::shared_ptr<const Bbr3Config> config_;  // shared by every controller built
};

struct TransportSettings {
  p2p::TransportConfig transport;  // what the QUIC library runs on
  std::shared_ptr<const Bbr> controller_factory;
};

// The library's defaults with the `Bbr` factory set (initial window 65,536). ngtcp2
// has no BBR3 to give, so `bbr3` supplies it; without one the factory is unset and the
// transport runs on ngtcp2's BBR v2.
TransportSettings transport_config_builder(Bbr3Builder bbr3 = nullptr);
p2p::TransportConfig transport_config();

}  // namespace kv::remote::congestion
