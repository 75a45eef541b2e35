#pragma once
// The media index and its indexer behind the shell's index seam.

#include <memory>

#include "index/src/indexer_api.h"

namespace kv::index {

// Opens the index in the configuration folder and runs the indexer on the external drives.
// Search by meaning has no embedder in this build: the embedder it loads is none.
std::shared_ptr<IndexService> real_index_service();

}  // namespace kv::index
