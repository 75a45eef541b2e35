/*
 * Answers .braw preview requests without decoding anything: the path is ignored, and callers get
 * ordinary error results.
 */
#include "preview/src/braw.h"

namespace kv::preview::braw {

namespace {
Error missing() {
  return Error(
      "Blackmagic RAW isn't installed (install the free Blackmagic RAW Player or DaVinci Resolve to see .braw "
      "previews)");
}
}  // namespace

Result<Preview> render(const std::string&, uint32_t max_px) {
  if (max_px == 0) return Error("max_px must be at least 1");
  return missing();
}

std::vector<Result<Preview>> render_frames(const std::string&, std::span<const uint64_t> times_ms, uint32_t,
                                           double) {
  std::vector<Result<Preview>> out;
  // One result per requested time, so the output stays index-aligned with times_ms; no times give
  // an empty vector.
  for (size_t i = 0; i < times_ms.size(); ++i) out.push_back(missing());
  return out;
}

}  // namespace kv::preview::braw
