#pragma once
// Probing bytes held in memory, as the probe entry would probe a file.

#include <string>

#include "media/src/probe.h"

namespace kv::media::test {

inline MediaInfo probe_bytes(const std::string& bytes, std::string_view ext = "") {
  io::Src src = io::Src::from_bytes(bytes);
  auto r = probe_src(src, ext);
  return r.ok() ? std::move(r).value() : MediaInfo{};
}

}  // namespace kv::media::test
