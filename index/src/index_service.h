#pragma once
// The media index and its indexer behind the shell's index seam.

#include <memory>

#include "index/src/indexer_api.h"
#include "index/src/enrich/engines.h"
#include "index/src/enrich/lazy_embedder.h"
#include "index/src/renderer.h"

namespace kv::index {

// Opens the index in the configuration folder and runs the indexer on the external drives.
// `renderer` (previews and moments) and `engines` (pictures and speech), when given, are
// installed in every index it opens; `models` finds and loads the image-text model of the
// lazily loading embedder (without it search by meaning is off).
std::shared_ptr<IndexService> real_index_service(std::shared_ptr<PreviewRenderer> renderer = nullptr,
                                                 ModelSource models = {}, engines::Engines engines = {});

}  // namespace kv::index
