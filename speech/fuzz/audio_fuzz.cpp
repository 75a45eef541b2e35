// Media files from outside through the shim's audio reading and conversion.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "speech/shim/internal.h"

extern "C" {
#include <libavutil/mem.h>
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch file per run, removed at exit.
  static struct Scratch {
    std::string path;
    Scratch() {
      char tmpl[] = "/tmp/kv-audio-fuzz-XXXXXX";
      int fd = ::mkstemp(tmpl);
      if (fd < 0) std::abort();
      ::close(fd);
      path = tmpl;
    }
    ~Scratch() { ::unlink(path.c_str()); }
  } scratch;
  const std::string& path = scratch.path;
  // Demuxers allocate what a header claims (a WAV's LIST chunk, say) before finding the
  // file shorter; keep that under the fuzzer's allocation limit.
  av_max_alloc(32 << 20);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    auto src = kv::speechshim::open_source({.path = path});
    kv::speechshim::Converter conv(src->rate(), 16000);
    // A few seconds are enough to walk the decoder; the rest is the same again.
    uint64_t samples = 0;
    while (samples < uint64_t(src->rate()) * 4) {
      std::vector<float> buf = src->read();
      if (buf.empty()) break;
      samples += buf.size();
      (void)conv.convert(&buf);
    }
    (void)conv.convert(nullptr);
  } catch (const kv::speechshim::Failure&) {
  } catch (const std::exception&) {
  }
  return 0;
}
