#pragma once
// The Library's desktop actions on Linux: GIO's application registry to open files
// (with the default application or a chosen desktop entry), the freedesktop
// FileManager1 call to reveal a file, the GTK clipboard, and a preview window that a
// second request for the same file closes again. Its waits for the main loop read `clock`,
// which must outlive it.

#include <memory>

#include "core/src/clock.h"
#include "library/src/desktop.h"

namespace kv::library {

std::shared_ptr<api::Desktop> gio_desktop(Clock& clock);

}  // namespace kv::library
