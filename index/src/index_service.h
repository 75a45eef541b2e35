#pragma once
// The media index and its indexer behind the shell's index seam.

#include <memory>

#include "index/src/indexer_api.h"
#include "index/src/renderer.h"

namespace kv::index {

// Opens the index in the configuration folder and runs the indexer on the external drives.
// Search by meaning has no embedder in this build: the embedder it loads is none.
// `renderer`, when given, is installed in every index it opens (on-demand previews).
std::shared_ptr<IndexService> real_index_service(std::shared_ptr<PreviewRenderer> renderer = nullptr);

}  // namespace kv::index
