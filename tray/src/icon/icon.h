#pragma once
// The status item's icon, drawn by the program: a monochrome folder with a downward
// arrow cut out of it, 32 × 32 RGBA, black with the picture in the alpha channel.

#include "platform/src/ui/menu_model.h"

namespace kv::shell::icon {

platform::ui::Icon folder();

}  // namespace kv::shell::icon
