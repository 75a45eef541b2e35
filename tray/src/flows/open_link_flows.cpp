// Opening received share links: what the link offers, asked of the sharing computer
// only once the user agreed to contact it, then the question whether to download.
#include "core/src/format.h"
#include "core/src/unicode.h"
#include "remote/src/share/server.h"
#include "remote/src/share/store.h"
#include "remote/src/share/ticket.h"
#include "tray/src/flows/dialogs.h"
#include "tray/src/flows/menu_flows.h"
#include "tray/src/flows/records.h"
#include "tray/src/flows/share_tasks.h"
#include "tray/src/main/event_loop.h"

namespace kv::shell {

namespace {

namespace share = remote::share;

// Shown while a sharing computer is being asked. share_offered and email_share_offered take it
// down when the outcome arrives.
const char* const kOpening = "Opening the share link\u2026";

// Looks for a running download of this ticket id, so that opening its link twice doesn't start a
// second one. An entry that is listed but no longer running doesn't count, and its link can be
// opened again. The pointer goes into app.downloads, so use it before that list changes.
const links::Download* running_download(const App& app, const std::string& id) {
  for (const auto& d : app.downloads)
    if (d.id() == id && d.running()) return &d;
  return nullptr;
}

// The menu displays the notice, so it has to be rebuilt for the removal to show.
void clear_notice(App& app) {
  app.notice.reset();
  app.rebuild_menu();
}

// The name comes from the other computer, so it goes through peer_words with a limit of 60 before
// it stands in a question. Only a file gets its size in brackets; a folder is named without one.
std::string what_is_offered(const ItemDetails& item) {
  std::string name = unicode::peer_words(item.name, 60);
  return item.is_dir ? "the folder \u201c" + name + "\u201d"
                     : "\u201c" + name + "\u201d (" + format::bytes(item.size) + ")";
}

// A share link carries its ticket after its last "#"; a kelvarun: link may carry it as its
// whole path instead ("kelvarun:KVSHARE1…", "kelvarun://share/KVSHARE1…"), which is given
// here as the bare ticket.
std::string with_ticket_readable(const std::string& text) {
  // Only the checks and the cutting below use the trimmed copy; text that needs no rewriting is
  // returned as it was given.
  const std::string trimmed(unicode::trim(text));
  if (trimmed.find('#') != std::string::npos || url_scheme(trimmed) != std::optional<std::string>("kelvarun"))
    return text;
  std::string rest = trimmed.substr(trimmed.find(':') + 1);
  if (rest.starts_with("//")) {
    const size_t path = rest.find('/', 2);
    rest = path == std::string::npos ? rest.substr(2) : rest.substr(path + 1);
  }
  // Drops slashes still in front, as in "kelvarun:/KVSHARE1abc". If nothing but slashes is left,
  // the result is empty.
  rest.erase(0, rest.find_first_not_of('/'));
  return rest;
}

// Whether to wait for a sharing computer (the "sender's" or the "owner's") that can't give
// the item now: it answered why (its drive is unplugged, say), and is told in its words,
// shown as theirs, or it couldn't be reached.
bool wait_for_it(platform::ui::Dialogs& ui, const std::string& whose, const Error& failure) {
  // The error's kind tells whose words the message holds. Only the sharing computer's own answer
  // is quoted, cut to 200; any other failure gets the fixed text about being asleep or offline.
  // True comes back only for the first button.
  const bool said = failure.kind() == kSenderSaidKind;
  return dialogs::alert(ui, "The " + whose + " computer can't " + (said ? "share it" : "be reached") + " right now",
                        said ? sentence(unicode::peer_words(failure.message(), 200)) +
                                   " Kelvarun can wait and download as soon as it can."
                             : "It may be asleep or offline. Kelvarun can wait and download as soon as it's back.",
                        {"Download When It's Back", "Cancel"}) == 0;
}

}  // namespace

// Text handed in from outside the menu carries no consent yet, hence false: the user is asked
// before another computer is contacted.
void MenuFlows::open_link(App& app, const std::string& text) { open_text(app, text, false); }

bool MenuFlows::agree_to_contact(App& app) {
  // A link can arrive from anywhere (a web page opens kelvarun: links too): the sending
  // computer learns this computer's address when it's asked, so the user decides first.
  return dialogs::alert(dialogs(app), "Open this share link?",
                        "To see what it shares, Kelvarun asks the computer that shared it, which sees your IP "
                        "address as soon as you open it. Open links only from people you know.",
                        {"Open", "Cancel"}) == 0;
}

// Tries the text as a plain share ticket first, then as an email ticket, and explains itself only
// when both fail. Without a parser both attempts fail the same way, so the user still gets an
// answer.
void MenuFlows::open_text(App& app, const std::string& given, bool agreed) {
  const std::string text = with_ticket_readable(given);
  auto* parser = app.services().share_links.get();
  auto link = parser ? parser->share_ticket_from_str(text) : Result<remote::ShareTicket>(Error("no share links"));
  if (!link) {
    auto email = parser ? parser->email_ticket_from_str(text) : Result<remote::EmailShareTicket>(Error("no share links"));
    if (!email) {
      // Chosen from the menu, the text came from the clipboard; opened, it was a link itself.
      if (agreed) {
        dialogs::alert(dialogs(app), "There's no share link to open",
                       "Copy the link you were sent, then choose \u201cDownload from a Share Link\u2026\u201d in the "
                       "Kelvarun menu again.",
                       {"OK"});
      } else {
        dialogs::alert(dialogs(app), "This link couldn't be read",
                       "It may have been cut short or changed on the way. Ask the person who sent it to send it "
                       "again.",
                       {"OK"});
      }
      return;
    }
    open_email_link(app, std::move(*email), agreed);
    return;
  }
  // Checked before the consent question, because showing the state of a running download contacts
  // nobody.
  if (const auto* d = running_download(app, link->id)) {
    app.show_notice(d->line());
    return;
  }
  // Consent has to come before check_share, which is what reaches the sharing computer.
  if (!agreed && !agree_to_contact(app)) return;
  if (!o_.check_share) {
    app.show_notice("This version can't open share links yet.");
    return;
  }
  app.show_notice(kOpening);
  // A plain link is opened without an identity, and false means the job only asks what is offered.
  // The job gets a pointer to the app's clock, so the app must outlive it. The link is moved from
  // here and can't be used afterwards.
  o_.check_share(FlowOptions::CheckJob{std::move(*link), std::nullopt, false, app.proxy, app.runtime->executor(),
                                       &app.clock(), client_options(app)});
}

// Opens a link meant for certain people. Unlike a plain link it needs an email identity, which the
// owner's computer gets to see, so consent is kept per owner and address.
void MenuFlows::open_email_link(App& app, remote::EmailShareTicket ticket, bool agreed) {
  if (const auto* d = running_download(app, ticket.id)) {
    app.show_notice(d->line());
    return;
  }
  // Without an identity the ticket is handed on to the sign-in and this call ends there.
  auto identity = download_identity(app);
  if (!identity) {
    sign_in_to_download(app, std::move(ticket), false);
    return;
  }
  // The ticket's text is parsed again to get at the sharing computer's id, whose hex form is the
  // owner's key in the remembered list.
  auto parsed = share::EmailShareTicket::from_str(ticket.text);
  std::string owner = parsed ? parsed->addr.id.to_hex() : std::string();
  auto dir = config_dir(app);
  // Asked even when the user chose the link from the menu, since agreeing to open it didn't cover
  // showing this address to a new owner. Once remembered, the pair isn't asked about again, but
  // another address with the same owner is. A known owner, or no config folder, leaves just the
  // general question, which a menu choice skips.
  if (dir && !links::owner_knows(*dir, owner, identity->email)) {
    size_t answer = dialogs::alert(dialogs(app), "Open this link as " + identity->email + "?",
                                   "The computer that shared it sees your email address and your IP address as "
                                   "soon as you open it, whether or not it's shared with you. Open links only from "
                                   "people you know.",
                                   {"Open", "Cancel"});
    if (answer != 0) return;
    // Remembered only after "Open". A failed save is printed and the link opens anyway; the cost
    // is being asked again next time.
    if (auto remembered = links::remember_owner(*dir, owner, identity->email); !remembered) {
      app.print("Kelvarun: couldn't remember the link's owner: " + remembered.error().to_string());
    }
  } else if (!agreed && !agree_to_contact(app)) {
    return;
  }
  if (!o_.check_share) {
    app.show_notice("This version can't open share links yet.");
    return;
  }
  app.show_notice(kOpening);
  // This job carries the identity along, which lets the owner's computer decide whether the item
  // is shared with that address.
  o_.check_share(FlowOptions::CheckJob{std::move(ticket), std::move(identity), false, app.proxy,
                                       app.runtime->executor(), &app.clock(), client_options(app)});
}

// Takes the outcome of checking a plain link: an offer leads to the download question, a dead link
// to an explanation, and any other failure to an offer to wait.
void MenuFlows::share_offered(App& app, const remote::ShareTicket& ticket, const Result<ItemDetails>& outcome) {
  clear_notice(app);
  if (outcome) {
    size_t answer = dialogs::alert(
        dialogs(app), "Download " + what_is_offered(*outcome) + "?",
        "It downloads straight from the sender's computer into your Downloads folder. If their computer is "
        "asleep or offline, the download waits and carries on when it's back. The link works for " +
            dialogs::time_left(app.clock().unix_seconds(), outcome->expires) + " more.",
        {"Download", "Cancel"});
    if (answer == 0) start_download(app, ticket, outcome->name);
    return;
  }
  // Recognised by the exact message, so the text here and the one the failure carries must stay
  // the same. It is tested before the waiting question, because waiting can't bring back a link
  // that was turned off.
  if (outcome.error().message() == share::kLinkOffText) {
    dialogs::alert(dialogs(app), "This link has expired or been turned off", "Ask the person who sent it for a new one.",
                   {"OK"});
    return;
  }
  // No details arrived, so the download starts without a name.
  if (wait_for_it(dialogs(app), "sender's", outcome.error())) start_download(app, ticket, std::nullopt);
}

// The same for a link shared with people, where a refusal can also concern the address. The known
// refusals are told apart first, and only what remains is treated as temporary.
void MenuFlows::email_share_offered(App& app, const remote::EmailShareTicket& ticket, const std::string& email,
                                    const Result<ItemDetails>& outcome) {
  clear_notice(app);
  // Shortened for the dialogs only.
  const std::string address = truncate(email, 60);
  if (outcome) {
    // Access without an end adds no sentence; otherwise the time left is counted from the app's
    // clock.
    std::string expiry = outcome->expires == share::kNever
                             ? std::string()
                             : " Your access ends in " +
                                   dialogs::time_left(app.clock().unix_seconds(), outcome->expires) + ".";
    size_t answer = dialogs::alert(
        dialogs(app), "Download " + what_is_offered(*outcome) + "?",
        "It's shared with " + address +
            ". It downloads straight from the owner's computer into your Downloads folder. If their computer is "
            "asleep or offline, the download waits and carries on when it's back." +
            expiry,
        {"Download", "Cancel"});
    if (answer == 0) start_download(app, ticket, outcome->name);
    return;
  }
  const std::string& top = outcome.error().message();
  if (top == share::kLinkOffText) {
    dialogs::alert(dialogs(app), "This isn't shared any more", "The owner stopped sharing it. Ask them to share it again.",
                   {"OK"});
  } else if (top == share::kOtherEmailText) {
    size_t answer = dialogs::alert(dialogs(app), "This wasn't shared with " + address,
                                   "Sign in with the address the invitation was sent to, or ask the owner for access. "
                                   "Asking puts your address on their list of requests, where they can allow it.",
                                   {"Ask for Access", "Use Another Email\u2026", "Cancel"});
    if (answer == 0) {
      // The outcome brings only the email text, not the sign-in, so the identity is looked up
      // again. Without one there is nobody to ask as, and nothing is sent.
      auto identity = download_identity(app);
      if (!identity || !o_.check_share) return;
      app.show_notice("Asking for access\u2026");
      // The same job as for opening, but with true it asks the owner for access. access_asked
      // reports how that went.
      o_.check_share(FlowOptions::CheckJob{ticket, std::move(identity), true, app.proxy, app.runtime->executor(),
                                           &app.clock(), client_options(app)});
    } else if (answer == 1) {
      // The dialog has just said why another address is needed, so `explained` is true here,
      // unlike in the other calls in these flows.
      sign_in_to_download(app, ticket, true);
    }
  } else if (top == share::kUnconfirmedText) {
    if (dialogs::alert(dialogs(app), "Your email address couldn't be confirmed", "Sign in again to download it.",
                       {"Sign In\u2026", "Cancel"}) == 0) {
      sign_in_to_download(app, ticket, false);
    }
  } else if (outcome.error().kind() == kNotConfirmedKind) {
    // This kind is shown in its own words, and no waiting is offered.
    dialogs::alert(dialogs(app), "Couldn't open the link", top, {"OK"});
  } else {
    if (wait_for_it(dialogs(app), "owner's", outcome.error())) start_download(app, ticket, std::nullopt);
  }
}

// Ends a request for access. No error means the request was delivered, not that access was
// granted: the owner still has to allow it.
void MenuFlows::access_asked(App& app, const std::optional<std::string>& error) {
  clear_notice(app);
  if (!error) {
    dialogs::alert(dialogs(app), "Asked for access",
                   "The owner's computer shows your request, with your email address. If they allow it, you'll "
                   "get an email with the link, and it will work for you.",
                   {"OK"});
    return;
  }
  dialogs::alert(dialogs(app), "Couldn't ask for access", *error, {"OK"});
}

}  // namespace kv::shell
