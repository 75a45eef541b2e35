#pragma once
// The status item's icon, drawn by the program: a monochrome folder with a downward
// arrow cut out of it, 32 × 32 RGBA, black with the picture in the alpha channel, and
// the same picture as a symbolic SVG that desktops recolour for light and dark panels.

#include <string>
#include <vector>

#include "platform/src/links/xdg_links.h"
#include "platform/src/ui/menu_model.h"

namespace kv::shell::icon {

platform::ui::Icon folder();

// The vector drawing of `folder` in one neutral grey, on a 48-unit view box.
std::string folder_svg();

// The program's own icon for app menus and docks (tray/kelvarun.svg): the folder in white
// on a blue tile. Its pictures for the icon theme: the drawing, and 48 and 256 pixels
// square when this machine's picture loaders read the drawing.
std::vector<links_handler::IconFile> app_icon_files();

}  // namespace kv::shell::icon
