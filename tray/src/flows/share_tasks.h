#pragma once
// The program's network work for received share links: the download task of one link
// (link share or people share) and the checks made before the user says yes to a
// download. They touch no App state: each ends by posting its UserEvent.

#include <memory>

#include "remote/src/share/client.h"
#include "tray/src/flows/flows.h"

namespace kv::shell {

// How a check tells its outcomes apart: the sharing computer's own answers (its texts
// with this kind), no answer at all (time-outs and failures on the way), and for a people
// share an e-mail address the account service wouldn't confirm.
inline constexpr ErrorKind kSenderSaidKind = ErrorKind::Other;
inline constexpr ErrorKind kUnreachableKind = ErrorKind::TimedOut;
inline constexpr ErrorKind kNotConfirmedKind = ErrorKind::PermissionDenied;

// Starts the real download task. A task still working in the same folder is stopped
// first, and the new one starts only once it has ended.
std::shared_ptr<links::Task> start_share_download(FlowOptions::DownloadJob job);

// The real checks of received links.
void check_share_link(FlowOptions::CheckJob job);

// The client endpoints of link shares and of people shares, bound on first use and kept
// until the program ends.
std::shared_ptr<remote::share::EndpointCell> link_share_cell();
std::shared_ptr<remote::share::EndpointCell> email_share_cell();

}  // namespace kv::shell
