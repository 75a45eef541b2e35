// Whole readings of folders shared out among devices: the bounds on readings at once,
// joining a reading of the same folder, whose turn comes when a slot frees, and asks
// given up.

#include "remote/src/server/readings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace kv::remote {
namespace KV_UNITY_ID {

// One step of a case: at a second of the test's clock, "ask LABEL DEVICE FOLDER" gives
// the ask's turn ("read", "wait", "join"); "end LABEL" gives the asks that joined the
// reading and those whose turn to read came ("joined a2 b1; reading c1"); "leave LABEL"
// gives those whose turn came ("reading c1"); "again LABEL NEED" (the reading stopped
// for want of room, and waits for NEED) and "retry" give those whose turn came too;
// "room DEVICE N" gives the device room for N from then on (a device not named has all
// it asks for); "expired" gives the asks whose deadline (10 s after they were made) has
// passed while they wait. A holder named from "L" on is a share-link holder.
struct Step {
  int at;
  std::string what;
  std::string outcome;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

TEST(Readings, ShareOutWholeReadingsFairlyAmongDevices) {
  static_assert(Readings::kPerHolder == 2 && Readings::kInAll == 3, "the cases count on these");
  const Case cases[] = {
      {"a device reads two folders at once, and a slot that frees goes to a device holding none",
       {{0, "ask a1 A f1", "read"},
        {0, "ask a2 A f2", "read"},
        {0, "ask a3 A f3", "wait"},
        {0, "ask b1 B g1", "read"},
        {0, "ask c1 C h1", "wait"},
        {1, "end a1", "joined; reading c1"},
        {2, "end b1", "joined; reading a3"},
        {3, "end a2", "joined; reading"},
        {3, "end a3", "joined; reading"},
        {3, "end c1", "joined; reading"}}},
      {"asks of a folder under way join it whoever asks, and the folder is read anew after",
       {{0, "ask a1 A f", "read"},
        {0, "ask b1 B f", "join"},
        {0, "ask a2 A f", "join"},
        {1, "end a1", "joined a2 b1; reading"},
        {1, "ask b2 B f", "read"},
        {2, "end b2", "joined; reading"}}},
      {"waiting asks of one folder share the reading the first of them starts",
       {{0, "ask a1 A f1", "read"},
        {0, "ask a2 A f2", "read"},
        {0, "ask b1 B g", "read"},
        {0, "ask c1 C x", "wait"},
        {0, "ask d1 D x", "join"},
        {0, "ask a3 A x", "join"},
        {1, "end b1", "joined; reading c1"},
        {2, "end c1", "joined a3 d1; reading"},
        {2, "end a1", "joined; reading"},
        {2, "end a2", "joined; reading"}}},
      {"between devices reading as many, the one whose readings took less time goes first",
       {{0, "ask a1 A f1", "read"},
        {0, "ask b1 B g1", "read"},
        {0, "ask c1 C h1", "read"},
        {0, "ask a2 A f2", "wait"},
        {0, "ask a3 A f3", "wait"},
        {0, "ask b2 B g2", "wait"},
        {10, "end a1", "joined; reading a2"},
        {11, "end c1", "joined; reading b2"},
        {12, "end b1", "joined; reading a3"},
        {13, "end a2", "joined; reading"},
        {13, "end a3", "joined; reading"},
        {13, "end b2", "joined; reading"}}},
      {"an ask given up, waiting or joined, takes no part any more",
       {{0, "ask a1 A f1", "read"},
        {0, "ask a2 A f2", "read"},
        {0, "ask a3 A f3", "wait"},
        {0, "ask b1 B f1", "join"},
        {0, "leave a3", "reading"},
        {0, "leave b1", "reading"},
        {1, "end a1", "joined; reading"},
        {1, "end a2", "joined; reading"}}},
      {"a turn given up before its reading began goes to the next, and those who joined it wait again",
       {{0, "ask a1 A f1", "read"},
        {0, "ask a2 A f2", "read"},
        {0, "ask b1 B g", "read"},
        {0, "ask c1 C f1", "join"},
        {0, "ask d1 D f1", "join"},
        {0, "ask e1 E h", "wait"},
        {0, "leave a1", "reading c1"},
        {0, "ask a3 A f1", "join"},
        {1, "end c1", "joined a3 d1; reading e1"},
        {1, "leave e1", "reading"},
        {2, "end a2", "joined; reading"},
        {2, "end b1", "joined; reading"}}},
      {"a reading stopped for want of room waits, with those who joined it, until its device has room; "
       "its slot goes to another meanwhile",
       {{0, "room A 0", ""},
        {0, "room B 0", ""},
        {0, "ask a1 A f1", "read"},
        {0, "ask b1 B f1", "join"},
        {0, "ask c1 C g", "read"},
        {0, "ask c2 C h", "read"},
        {0, "ask d1 D k", "wait"},
        {1, "again a1 5", "reading d1"},
        {2, "end d1", "joined; reading"},
        {2, "retry", "reading"},
        {3, "room A 5", ""},
        {3, "retry", "reading a1"},
        {3, "ask e1 E f1", "join"},
        {4, "end a1", "joined b1 e1; reading"},
        {4, "end c1", "joined; reading"},
        {4, "end c2", "joined; reading"}}},
      {"an ask that waits for room gives its turn to a later one of a device with room, and a fresh ask "
       "of a device without room still tries",
       {{0, "room A 0", ""},
        {0, "ask a1 A f1", "read"},
        {0, "ask a2 A f2", "read"},
        {0, "ask b1 B g1", "read"},
        {0, "ask b2 B g2", "wait"},
        {1, "again a1 7", "reading b2"},
        {1, "ask a3 A f3", "wait"},
        {2, "end b1", "joined; reading a3"},
        {3, "leave a1", "reading"},
        {3, "end a2", "joined; reading"},
        {3, "end a3", "joined; reading"},
        {3, "end b2", "joined; reading"}}},
      {"link holders together never take the last slot, and a waiting device goes before them",
       {{0, "ask l1 L1 f1", "read"},
        {0, "ask l2 L2 f2", "read"},
        {0, "ask l3 L3 f3", "wait"},
        {0, "ask a1 A g1", "read"},
        {0, "ask a2 A g2", "wait"},
        {0, "ask b1 B h1", "wait"},
        {1, "end l1", "joined; reading b1"},
        {2, "end a1", "joined; reading a2"},
        {3, "end b1", "joined; reading l3"},
        {4, "end l2", "joined; reading"},
        {4, "end l3", "joined; reading"},
        {4, "end a2", "joined; reading"}}},
      {"an ask of a folder whose reading stopped for room joins it, and the folder is read once",
       {{0, "room A 0", ""},
        {0, "ask a1 A f", "read"},
        {1, "again a1 5", "reading"},
        {1, "ask b1 B f", "join"},
        {2, "room A 5", ""},
        {2, "retry", "reading a1"},
        {3, "end a1", "joined b1; reading"}}},
      {"an ask whose deadline passes while it waits leaves; the oldest that joined it reads in its place",
       {{0, "ask a1 A f1", "read"},
        {0, "ask a2 A f2", "read"},
        {0, "ask a3 A f3", "wait"},
        {5, "ask b1 B f3", "join"},
        {5, "ask c1 C f3", "join"},
        {9, "expired", ""},
        {10, "expired", "a3"},
        {10, "leave a3", "reading b1"},
        {16, "expired", ""},
        {17, "end b1", "joined c1; reading"},
        {17, "end a1", "joined; reading"},
        {17, "end a2", "joined; reading"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Readings r;
    const Clock::TimePoint start{};
    std::map<std::string, Readings::Ticket> tickets;
    std::map<Readings::Ticket, std::string> labels;
    auto names = [&](const std::vector<Readings::Ticket>& ts) {
      std::vector<std::string> out;
      for (auto t : ts) out.push_back(labels.at(t));
      std::sort(out.begin(), out.end());
      std::string text;
      for (const auto& n : out) text += " " + n;
      return text;
    };
    std::map<std::string, size_t> rooms;
    // Asks given room, which is held for their readings: each must begin at once.
    std::vector<Readings::Ticket> given;
    const Readings::Room room = [&](Readings::Ticket t, size_t need) {
      auto it = rooms.find(r.holder_of(t));
      const bool has = it == rooms.end() || it->second >= need;
      if (has) given.push_back(t);
      return has;
    };
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.what);
      std::istringstream in(s.what);
      std::string op, label, device, folder;
      in >> op >> label >> device >> folder;
      const auto now = start + std::chrono::seconds(s.at);
      std::string got;
      if (op == "ask") {
        const auto t = *r.ask(device, folder, now, now + std::chrono::seconds(10), device[0] == 'L');
        tickets[label] = t;
        labels[t] = label;
        const auto turn = r.turn(t);
        got = turn == Readings::Turn::Read ? "read" : turn == Readings::Turn::Join ? "join" : "wait";
      } else if (op == "end") {
        auto ended = r.end(tickets.at(label), now, room);
        got = "joined" + names(ended.joined) + "; reading" + names(ended.reading);
      } else if (op == "again") {
        got = "reading" + names(r.again(tickets.at(label), std::stoul(device), now, room));
      } else if (op == "retry") {
        got = "reading" + names(r.retry(now, room));
      } else if (op == "expired") {
        got = names(r.expired(now));
        if (!got.empty()) got.erase(0, 1);
      } else if (op == "room") {
        rooms[label] = std::stoul(device);
      } else {
        got = "reading" + names(r.leave(tickets.at(label), now, room));
      }
      EXPECT_EQ(got, s.outcome);
      EXPECT_LE(r.reading(), Readings::kInAll);
      EXPECT_EQ(r.next_deadline().has_value(), !r.expired(start + std::chrono::hours(1)).empty());
      for (auto t : given) EXPECT_EQ(r.turn(t), Readings::Turn::Read) << labels.at(t);
      given.clear();
    }
    EXPECT_EQ(r.held(), 0u);
    EXPECT_EQ(r.reading(), 0u);
  }
}

// Asks that wait cost little: a holder has a bounded number waiting, and room is looked
// for once for each holder and need whenever some may have been made, however many asks
// wait for it, and never while nothing happens.
TEST(Readings, WaitingAsksAreBoundedAndLookedAtOncePerHolder) {
  Readings r;
  const Clock::TimePoint now{};
  size_t looks = 0;
  const Readings::Room none = [&](Readings::Ticket, size_t) {
    ++looks;
    return false;
  };
  const Readings::Room some = [&](Readings::Ticket, size_t) {
    ++looks;
    return true;
  };
  // Every ask of A reads, finds no room, and waits for it; the next then reads.
  std::vector<Readings::Ticket> reading;
  for (size_t i = 0; i < Readings::kWaitingPerHolder; ++i) {
    auto t = r.ask("A", "f" + std::to_string(i), now);
    ASSERT_TRUE(t) << i;
    if (r.turn(*t) == Readings::Turn::Read) reading.push_back(*t);
  }
  for (size_t i = 0; i < reading.size(); ++i) {
    for (auto started : r.again(reading[i], 5, now, none)) reading.push_back(started);
  }
  EXPECT_EQ(reading.size(), Readings::kWaitingPerHolder);
  EXPECT_EQ(r.reading(), 0u);
  // The holder's next ask is refused; another holder's is not.
  EXPECT_FALSE(r.ask("A", "one more", now));
  EXPECT_TRUE(r.ask("B", "g", now));
  looks = 0;
  EXPECT_TRUE(r.retry(now, none).empty());
  EXPECT_EQ(looks, 1u);
  EXPECT_EQ(r.retry(now, some).size(), 2u);  // kPerHolder: B reads already, so A takes two of the slots left
  EXPECT_LE(looks, 1u + Readings::kPerHolder);
}

}  // namespace KV_UNITY_ID
}  // namespace kv::remote
