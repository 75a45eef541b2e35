#pragma once
// Whole readings of folders, shared out fairly among devices. The first page of a
// listing reads and sorts a whole folder (of a drive, or of the catalogue); this unit
// decides, for each such ask, whether it reads now, joins a reading of the same folder
// already under way (and takes its outcome), or waits its turn; and, when a reading ends,
// who had joined it and whose turn to read comes next. An ask nobody waits for any more
// leaves before its reading begins, so that no folder is read for nobody. A device reads
// at most kPerDevice folders at once and all devices together kInAll, so one device's
// asks never hold the others' up for longer than one reading. A slot that frees goes to
// the waiting device that reads least at the moment, then to the one whose readings
// lately took the least time, then to the oldest ask; a device that comes back after
// holding no ask starts level with the least of those present, so idle time is not
// saved up.
//
// A reading that finds no room in memory for what it reads stops, and its ask waits
// again, with those that joined it, until its device has room for what it had taken
// by then: it neither holds a slot while it waits nor starts again only to stop. Room
// is the server's to tell (`Room`), and it may make some when asked; room found for an
// ask is held for its reading, so two asks of one device never both start on the same
// room.
//
// It does no work and holds no lock: the server asks it under its own lock and runs the
// readings. Time is passed in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/src/clock.h"

namespace kv::remote {

class Readings {
 public:
  static constexpr size_t kPerDevice = 2;
  static constexpr size_t kInAll = 3;

  using Ticket = uint64_t;
  enum class Turn { Wait, Read, Join };
  // Whether the ask `t` of `device` has room for `bytes` more now, making what room it
  // can. Room found is the ask's: its reading begins at once, and the room is held for
  // it until the reading ends (or the ask leaves), so no other ask is let in on it.
  using Room = std::function<bool(Ticket t, const std::string& device, size_t bytes)>;

  // A new ask of `device` for a whole reading of `what`.
  Ticket ask(const std::string& device, const std::string& what, Clock::TimePoint now);
  // Where an ask that is still held stands.
  Turn turn(Ticket t) const;
  // The device of an ask that is still held.
  const std::string& device_of(Ticket t) const { return asks_.at(t).device; }
  // The asks that joined the reading of `t`.
  std::vector<Ticket> joined(Ticket t) const;

  struct Ended {
    std::vector<Ticket> joined;   // took part in the reading: its outcome is theirs
    std::vector<Ticket> reading;  // whose turn to read came
  };
  // The reading of `t` ended, done or failed. Neither `t` nor the asks that joined it
  // are held any longer.
  Ended end(Ticket t, Clock::TimePoint now, const Room& room = {});
  // An ask given up, because nobody waits for it any more, while it waits, joins, or
  // has its turn to read but has not begun (a reading that began ends with `end`): no
  // longer held. A turn given up frees its slot, and the asks that had joined it wait
  // again: those whose turn came.
  std::vector<Ticket> leave(Ticket t, Clock::TimePoint now, const Room& room = {});
  // The reading of `t` stopped for want of room: it waits again, and the asks that
  // joined it with it, until its device has room for `need`. Those whose turn came.
  std::vector<Ticket> again(Ticket t, size_t need, Clock::TimePoint now, const Room& room = {});
  // Those whose turn comes now that room may have been made.
  std::vector<Ticket> retry(Clock::TimePoint now, const Room& room);
  // Whether an ask waits for room; whether `t` does (false once it isn't held).
  bool waiting_for_room() const;
  bool waits_for_room(Ticket t) const;

  // Readings under way, and asks held in all.
  size_t reading() const { return reading_; }
  size_t held() const { return asks_.size(); }

 private:
  struct Ask {
    std::string device;
    std::string what;
    Turn turn = Turn::Wait;
    Ticket joined = 0;            // the reading a Join waits for
    Clock::TimePoint started{};  // when a Read began
    size_t need = 0;             // room it waits for before it reads again
  };
  struct Device {
    size_t asks = 0;
    size_t reading = 0;
    Clock::Duration used{0};
  };
  Device& device(const std::string& name);
  void start(Ticket t, Ask& a, Clock::TimePoint now);
  void release(const Ask& a);
  // The reading of `t` is under way no more.
  void stop_reading(Ticket t, const Ask& a);
  // Hands free slots to waiting asks, best first among those with room, noting whose
  // turn came.
  void fill(Clock::TimePoint now, std::vector<Ticket>& started, const Room& room);

  std::map<Ticket, Ask> asks_;  // oldest first
  std::map<std::string, Device> devices_;
  std::map<std::string, Ticket> under_way_;  // what -> the reading of it
  size_t reading_ = 0;
  Ticket next_ = 1;
};

}  // namespace kv::remote
