#pragma once
// The preview engine as the media index asks for it: on-demand pictures for search,
// browsing and remote peers.

#include <memory>

#include "index/src/renderer.h"

namespace kv::preview {

std::shared_ptr<index::PreviewRenderer> index_renderer();

}  // namespace kv::preview
