#pragma once
// The program's share-link work that the flows call: starting the share endpoint and
// running one download of a received link in the background.

#include <optional>
#include <string>

#include "remote/src/shares_api.h"

namespace kv::shell {

class App;

// Starts answering share links on the running server; with `wait` the main thread
// waits at most 5 s for it.
void start_share_links(App& app, bool wait);

// Runs the download of a received link on the runtime; it reports through
// UserEvent::DownloadStatus and ends with one UserEvent::DownloadEnded, both named by
// the share id. People shares need the download sign-in of the menus.
void start_link_download(App& app, const remote::ShareLink& link);

}  // namespace kv::shell
