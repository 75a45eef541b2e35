#pragma once
// The stages of an enrichment pass after probe, preview and embed: video moments,
// picture analysis and speech. Each takes the same arguments as `enrich::run`.

#include <cstdint>
#include <filesystem>

#include "core/src/error.h"
#include "index/src/index.h"

namespace kv::index::enrich {

namespace frames {
Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report);
}
namespace vision {
Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report);
}
namespace speech {
Status run(Index& index, int64_t drive_id, const std::filesystem::path& root, const PassOptions& pass,
           ScanControl& control, ScanReport& report);
}

}  // namespace kv::index::enrich
