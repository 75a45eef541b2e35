// Dialogs answered from outside through the control socket, and the desktop's
// clipboard and opens as the socket shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/src/ui/control_socket.h"

namespace kv::platform::ui {
namespace KV_UNITY_ID {

Dialog panel() {
  Dialog d;
  d.kind = Dialog::Kind::ChooseItem;
  d.message = "Choose a file";
  d.buttons = {"Share", "Cancel"};
  d.field_label = "Share with:";
  d.popup_label = "Access until:";
  d.popup_rows = {"No end date", "1 week"};
  return d;
}

json::Json ask(const ControlHandlers& h, const json::Json& request) {
  return answer_control_request(h, json::compact(request));
}

// The id of the dialog waiting, as the socket shows it, once one other than `not_this` waits.
json::Json waiting_id(const ControlHandlers& h, const json::Json& not_this = nullptr) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1); std::chrono::steady_clock::now() < end;
       std::this_thread::yield()) {
    auto shown = ask(h, {{"op", "dialog"}})["dialog"];
    if (shown.is_object() && shown["id"] != not_this) return shown["id"];
  }
  return nullptr;
}

// However a test ends, whatever still waits is dismissed and the modal thread joined.
struct Dismissing {
  AutomationDialogs& dialogs;
  std::thread& modal;
  ~Dismissing() {
    dialogs.close_all();
    if (modal.joinable()) modal.join();
  }
};

TEST(AutomationDialogs, APendingDialogIsShownAndAnsweredOverTheSocket) {
  ControlHandlers h;
  h.dialogs = std::make_shared<AutomationDialogs>();
  EXPECT_EQ(ask(h, {{"op", "dialog"}})["dialog"], nullptr);
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", 1}, {"button", 0}})["error"], "no dialog is waiting for an answer");

  DialogAnswer got;
  std::thread modal([&] { got = h.dialogs->show(panel()); });
  Dismissing dismissing{*h.dialogs, modal};
  const json::Json id = waiting_id(h);
  ASSERT_TRUE(id.is_number_unsigned()) << id;
  auto shown = ask(h, {{"op", "dialog"}})["dialog"];
  EXPECT_EQ(shown["kind"], "choose_item");
  EXPECT_EQ(shown["buttons"], json::Json::array({"Share", "Cancel"}));
  EXPECT_EQ(shown["popup_rows"][1], "1 week");

  // Answers that don't fit the dialog are refused and leave it waiting.
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", id}, {"button", "Delete"}})["error"],
            "the dialog has no button \u201cDelete\u201d");
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", id}, {"button", 3}})["error"], "the dialog has no button 3");
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"button", 0}})["error"],
            "the answer doesn't say which dialog it is for (\"dialog\": the id the dialog request shows)");
  EXPECT_TRUE(h.dialogs->pending().has_value());

  auto done = ask(h, {{"op", "answer"},
                      {"dialog", id},
                      {"button", "Share"},
                      {"text", "a@x.org"},
                      {"path", "/media/u/D/f"},
                      {"row", 1}});
  EXPECT_EQ(done["ok"], true) << done;
  modal.join();
  EXPECT_EQ(got.button, 0u);
  EXPECT_EQ(got.text, "a@x.org");
  EXPECT_EQ(got.path, std::filesystem::path("/media/u/D/f"));
  EXPECT_EQ(got.row, 1u);
  EXPECT_FALSE(h.dialogs->pending().has_value());
}

// An answer meant for a dialog that has closed since its asker looked, with another
// waiting in its place, is refused and leaves the new one waiting; the new one's id answers it.
TEST(AutomationDialogs, AnAnswerForADialogThatClosedNeverReachesTheNextOne) {
  ControlHandlers h;
  h.dialogs = std::make_shared<AutomationDialogs>();
  Dialog second = panel();
  second.message = "Choose another file";
  DialogAnswer first_got, second_got;
  std::thread modal([&] {
    first_got = h.dialogs->show(panel());
    second_got = h.dialogs->show(second);
  });
  Dismissing dismissing{*h.dialogs, modal};
  const json::Json first = waiting_id(h);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", first}, {"button", "Cancel"}})["ok"], true);
  const json::Json next = waiting_id(h, first);
  ASSERT_FALSE(next.is_null());

  auto stale = ask(h, {{"op", "answer"}, {"dialog", first}, {"button", "Share"}, {"path", "/media/u/D/f"}});
  EXPECT_EQ(stale["error"], "dialog " + json::compact(first) + " isn't waiting for an answer; dialog " +
                                json::compact(next) + " is");
  auto still = ask(h, {{"op", "dialog"}})["dialog"];
  EXPECT_EQ(still["id"], next);
  EXPECT_EQ(still["message"], "Choose another file");

  EXPECT_EQ(ask(h, {{"op", "answer"}, {"dialog", next}, {"button", "Share"}, {"path", "/media/u/D/g"}})["ok"], true);
  modal.join();
  EXPECT_EQ(first_got.button, 1u);
  EXPECT_EQ(second_got.button, 0u);
  EXPECT_EQ(second_got.path, std::filesystem::path("/media/u/D/g"));
}

const std::string kWholeDrive = "A whole drive can't be shared, only a file or folder on it.";

// A panel that refuses "/media/u/D", shown on a thread of its own until it is answered
// over the control socket (or closed, should a test end first).
struct GuardedPanel {
  GuardedPanel() {
    h.dialogs = std::make_shared<AutomationDialogs>();
    Dialog guarded = panel();
    guarded.refuse = [](const std::filesystem::path& item) -> std::optional<std::string> {
      return item == "/media/u/D" ? std::optional<std::string>(kWholeDrive) : std::nullopt;
    };
    modal = std::thread([this, guarded] { got = h.dialogs->show(guarded); });
    while (!h.dialogs->pending()) std::this_thread::yield();
    id = h.dialogs->pending()->id;
  }
  ~GuardedPanel() { ended(); }
  GuardedPanel(const GuardedPanel&) = delete;
  GuardedPanel& operator=(const GuardedPanel&) = delete;
  // The panel's answer, once it has ended.
  const DialogAnswer& ended() {
    if (modal.joinable()) {
      if (::testing::Test::HasFailure()) h.dialogs->close_all();
      modal.join();
    }
    return got;
  }
  json::Json answer(const std::string& path) {
    return ask(h, {{"op", "answer"}, {"dialog", id}, {"button", "Share"}, {"path", path}});
  }

  ControlHandlers h;
  uint64_t id = 0;
  DialogAnswer got;
  std::thread modal;
};

// A panel that refuses the item it is answered with keeps waiting: the answer fails with
// the reason, the dialog shows it, and the next choice that can be taken ends the panel.
TEST(AutomationDialogs, ARefusedChoiceLeavesThePanelWaitingWithTheReason) {
  GuardedPanel p;
  EXPECT_EQ(ask(p.h, {{"op", "dialog"}})["dialog"]["refused"], nullptr);
  EXPECT_EQ(p.answer("/media/u/D")["error"], kWholeDrive);
  EXPECT_EQ(ask(p.h, {{"op", "dialog"}})["dialog"]["refused"], kWholeDrive);
  auto done = p.answer("/media/u/D/f");
  EXPECT_EQ(done["ok"], true) << done;
  EXPECT_EQ(p.ended().button, 0u);
  EXPECT_EQ(p.ended().path, std::filesystem::path("/media/u/D/f"));
}

// Answers that race one another (a script and a person, say) are taken once: of many sent
// at once, each either ends the panel or fails, refused ones with the reason, and the
// panel ends with the one answer that said ok.
TEST(AutomationDialogs, RacingAnswersEndThePanelOnceWithTheOneThatSaidOk) {
  GuardedPanel p;
  constexpr int kAnswers = 16;
  std::vector<json::Json> said(kAnswers);
  std::vector<std::thread> answering;
  for (int i = 0; i < kAnswers; ++i) {
    answering.emplace_back([&, i] {
      said[static_cast<size_t>(i)] = p.answer(i % 2 ? "/media/u/D" : "/media/u/D/f" + std::to_string(i));
    });
  }
  for (auto& t : answering) t.join();
  std::vector<std::string> taken;
  for (int i = 0; i < kAnswers; ++i) {
    const auto& a = said[static_cast<size_t>(i)];
    if (a["ok"] == true) {
      taken.push_back("/media/u/D/f" + std::to_string(i));
    } else {
      // A refused one may also come after the panel ended.
      const std::string error = a.value("error", "");
      EXPECT_TRUE(error == "no dialog is waiting for an answer" || (i % 2 && error == kWholeDrive)) << a;
    }
  }
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(p.ended().path, std::filesystem::path(taken[0]));
}

TEST(AutomationDialogs, ClosingDismissesTheWaitingDialogAndEveryLaterOne) {
  auto dialogs = std::make_shared<AutomationDialogs>();
  DialogAnswer got;
  std::thread modal([&] { got = dialogs->show(panel()); });
  while (!dialogs->pending()) std::this_thread::yield();
  dialogs->close_all();
  modal.join();
  EXPECT_EQ(got.button, 2u);
  EXPECT_EQ(dialogs->show(panel()).button, 2u);
}

TEST(AutomationDialogs, TheDesktopsClipboardAndOpens) {
  ControlHandlers h;
  EXPECT_EQ(ask(h, {{"op", "clipboard"}})["error"], "the desktop isn't reachable here");
  h.desktop = std::make_shared<HeadlessDesktop>();
  EXPECT_EQ(ask(h, {{"op", "set-clipboard"}, {"text", "TARVOLK1AB"}})["ok"], true);
  EXPECT_EQ(h.desktop->paste(), "TARVOLK1AB");
  ASSERT_TRUE(h.desktop->copy("link").ok());
  EXPECT_EQ(ask(h, {{"op", "clipboard"}})["text"], "link");
  ASSERT_TRUE(h.desktop->open("/tmp/x.png").ok());
  ASSERT_TRUE(h.desktop->reveal("/tmp/y").ok());
  EXPECT_EQ(ask(h, {{"op", "desktop"}})["requests"], json::Json::array({"open /tmp/x.png", "reveal /tmp/y"}));
}

}  // namespace
}  // namespace kv::platform::ui
