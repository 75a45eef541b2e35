#pragma once
// Whole readings of folders, shared out fairly among holders (paired devices, and the
// share-link holders of one source). The first page of a listing reads and sorts a
// whole folder (of a drive, or of the catalogue); this unit decides, for each such ask,
// whether it reads now, joins an ask of the same folder already held (under way, or
// waiting: one folder is read once however its asks arrive), or waits its turn; and,
// when a reading ends, who had joined it and whose turn to read comes next. An ask
// nobody waits for any more leaves before its reading begins, so that no folder is read
// for nobody. A holder reads at most kPerHolder folders at once and all together kInAll;
// link holders together never more than kLinksInAll, so that a slot is always the
// devices'. A slot that frees goes to a waiting device first, then to the holder that
// reads least at the moment, then to the one whose readings lately took the least time,
// then to the oldest ask; a holder that comes back after holding no ask starts level
// with the least of those present, so idle time is not saved up.
//
// Every ask has a deadline: one still waiting then (for its turn, or for room) is
// `expired`, and its asker told the computer is busy. A holder may have at most
// kWaitingPerHolder asks waiting; more are refused at once.
//
// A reading that finds no room in memory for what it reads stops, and its ask waits
// again, with those that joined it, until its holder has room for what it had taken by
// then: it neither holds a slot while it waits nor starts again only to stop. Room is
// the server's to tell (`Room`), and it may make some when asked; room found for an ask
// is held for its reading, so two asks of one holder never both start on the same room.
// Room is looked for only when the server says some may have been made (`retry`), once
// for each holder and need, never on a timer of each ask's.
//
// It does no work and holds no lock: the server asks it under its own lock and runs the
// readings. Time is passed in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/clock.h"

namespace kv::remote {

class Readings {
 public:
  static constexpr size_t kPerHolder = 2;
  static constexpr size_t kInAll = 3;
  static constexpr size_t kLinksInAll = kInAll - 1;
  static constexpr size_t kWaitingPerHolder = 16;

  using Ticket = uint64_t;
  enum class Turn { Wait, Read, Join };
  // Whether the ask `t` has room for `bytes` more now, making what room it can. Room
  // found is the ask's: its reading begins at once, and the room is held for it until
  // the reading ends (or the ask leaves), so no other ask is let in on it.
  using Room = std::function<bool(Ticket t, size_t bytes)>;

  // A new ask of `holder` (a share-link holder when `link`) for a whole reading of
  // `what`, which waits until `deadline` at most; none when the holder has
  // kWaitingPerHolder asks waiting already.
  std::optional<Ticket> ask(const std::string& holder, const std::string& what, Clock::TimePoint now,
                            Clock::TimePoint deadline = Clock::TimePoint::max(), bool link = false);
  // Where an ask that is still held stands.
  Turn turn(Ticket t) const;
  // The holder of an ask that is still held.
  const std::string& holder_of(Ticket t) const { return asks_.at(t).holder; }
  // The asks that joined the ask `t`.
  std::vector<Ticket> joined(Ticket t) const;

  struct Ended {
    std::vector<Ticket> joined;   // took part in the reading: its outcome is theirs
    std::vector<Ticket> reading;  // whose turn to read came
  };
  // The reading of `t` ended, done or failed. Neither `t` nor the asks that joined it
  // are held any longer.
  Ended end(Ticket t, Clock::TimePoint now, const Room& room = {});
  // An ask given up, because nobody waits for it any more or its deadline passed, while
  // it waits, joins, or has its turn to read but has not begun (a reading that began
  // ends with `end`): no longer held. A turn given up frees its slot, and the asks that
  // had joined it wait again, the oldest of them in its place. Those whose turn came.
  std::vector<Ticket> leave(Ticket t, Clock::TimePoint now, const Room& room = {});
  // The reading of `t` stopped for want of room: it waits again, and the asks that
  // joined it with it, until its holder has room for `need`. Those whose turn came.
  std::vector<Ticket> again(Ticket t, size_t need, Clock::TimePoint now, const Room& room = {});
  // Those whose turn comes now that room may have been made.
  std::vector<Ticket> retry(Clock::TimePoint now, const Room& room);
  // Whether an ask waits for room; whether `t` does (false once it isn't held).
  bool waiting_for_room() const { return for_room_ > 0; }
  bool waits_for_room(Ticket t) const;
  // The asks whose deadline has passed while no reading of theirs is under way (the
  // caller makes each leave), and the next deadline of such an ask.
  std::vector<Ticket> expired(Clock::TimePoint now) const;
  std::optional<Clock::TimePoint> next_deadline() const;

  // Readings under way, asks held in all, and how many times room was looked for.
  size_t reading() const { return reading_; }
  size_t held() const { return asks_.size(); }
  size_t room_looks() const { return room_looks_; }

 private:
  struct Ask {
    std::string holder;
    std::string what;
    bool link = false;
    Clock::TimePoint deadline;
    Turn turn = Turn::Wait;
    Ticket joined = 0;            // the ask a Join goes with
    Clock::TimePoint started{};  // when a Read began
    size_t need = 0;             // room it waits for before it reads again
  };
  struct Holder {
    size_t asks = 0;
    size_t reading = 0;
    Clock::Duration used{0};
  };
  Holder& holder(const std::string& name);
  void start(Ticket t, Ask& a, Clock::TimePoint now);
  void release(const Ask& a);
  void set_need(Ask& a, size_t need);
  // The ask of `t` waits no more for its reading (it ends, leaves or stops): its slot
  // is freed when it had one, and the asks that joined it wait again, the oldest in its
  // place (with its need) and the others joining that one. Those that joined.
  std::vector<Ticket> unhold(Ticket t, Ask& a, Clock::TimePoint now);
  // Hands free slots to waiting asks, best first among those with room, noting whose
  // turn came.
  void fill(Clock::TimePoint now, std::vector<Ticket>& started, const Room& room);

  std::map<Ticket, Ask> asks_;  // oldest first
  std::map<std::string, Holder> holders_;
  std::map<std::string, Ticket> first_;  // what -> the ask the others of it join
  size_t reading_ = 0;
  size_t links_reading_ = 0;
  size_t for_room_ = 0;  // asks waiting with a need
  size_t room_looks_ = 0;
  Ticket next_ = 1;
};

}  // namespace kv::remote
