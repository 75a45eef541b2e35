#include "index/src/enrich/stages.h"

namespace kv::index::enrich {

// Not built yet: their files keep their pending states.
Status vision::run(Index&, int64_t, const std::filesystem::path&, const PassOptions&, ScanControl&, ScanReport&) {
  return ok();
}
Status speech::run(Index&, int64_t, const std::filesystem::path&, const PassOptions&, ScanControl&, ScanReport&) {
  return ok();
}

}  // namespace kv::index::enrich
