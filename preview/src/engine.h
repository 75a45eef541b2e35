#pragma once
// The renderers as they run inside one process: the helper process calls these, and so
// do benchmarks. Callers outside preview/ use preview.h, which isolates them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/clock.h"
#include "core/src/error.h"
#include "preview/src/preview.h"
#include "preview/src/raster.h"

namespace kv::preview::local {

// What a running request tells whoever watches it: the platform step it waits on now
// (each with a deadline of its own) and each finished frame.
struct Watch {
  Clock* clock = nullptr;
  // `seconds`: the step's own deadline from now; 0 when it shares the one running.
  std::function<void(std::string_view step, uint32_t seconds)> step;
  // Each entry of a frame list as soon as it is known.
  std::function<void(size_t index, const Result<Preview>& frame)> frame;
};

// "{step} timed out after {seconds}s", of the time-out kind.
Error timed_out(std::string_view step, uint32_t seconds = kDeadlineSeconds);

// A step's deadline passes at the latest this many times the step's own time after it
// started, however long the process doing the work waited for a processor: that wait can
// be of its own making (a decode of many threads confined to fewer processors waits on
// its own threads) and, on a machine that stays busy, has no end (a helper spinning on a
// hostile file would never be given up). Three times keeps all of a step's own time while
// it waits up to two thirds of the time, and gives up a stuck helper within a minute.
inline constexpr int kMostStretch = 3;

// How long process `pid` (0: this one) has waited for a processor while ready to run. With
// the system clock, the scheduler's figures; with another clock, none, unless a test set
// its own source (nullptr restores the default).
Clock::Duration cpu_wait(const Clock& clock, pid_t pid);
void set_cpu_wait(std::function<Clock::Duration(pid_t)> source);

// The deadline of one step, read by decoders that can be interrupted, and by the caller
// that waits on a helper. Time the process doing the work spent waiting for a processor
// doesn't count: the work runs at background priority, and on a busy machine a step that
// takes a moment could otherwise time out and be recorded as a failure. However long the
// wait, a step passes `kMostStretch` times its own time after it started at the latest.
struct Deadline {
  Clock* clock = nullptr;
  mutable Clock::TimePoint at{};
  Clock::TimePoint latest{};  // where waiting can move `at` to at the most
  pid_t pid = 0;  // the process doing the work; 0 for this one
  mutable Clock::Duration waited{0};  // its wait when the deadline last moved
  static Deadline in(Clock& clock, Clock::Duration d, pid_t pid = 0);
  bool passed() const;
};
// A step with a new deadline `seconds` from now, or one that goes on under `shared`.
Deadline start_step(const Watch& w, std::string_view step, const Deadline* shared = nullptr,
                    uint32_t seconds = kDeadlineSeconds);

Result<Preview> render(const std::string& path, uint32_t max_px, const Watch& w);
std::vector<Result<Preview>> render_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                           uint32_t max_px, const Watch& w);

// The renderers behind them.
Result<Preview> image(const std::string& path, uint32_t max_px);
Result<Preview> thumbnail(const std::string& path, uint32_t max_px, const Watch& w);
Result<Preview> video_poster(const std::string& path, uint32_t max_px, const Watch& w);
std::vector<Result<Preview>> video_frames(const std::string& path, std::span<const uint64_t> times_ms,
                                          uint32_t max_px, double quality, const Watch& w);

// Still pictures the ffmpeg decoders know (GIF, BMP, PSD, TGA, EXR, JPEG 2000), from bytes
// in memory, fitted into max_px. `hint` is the file's lower-case extension.
Result<Rgb> decode_still(std::span<const uint8_t> bytes, std::string_view hint, uint32_t max_px);
// Any picture this build decodes, by its first bytes (JPEG, PNG, WebP, HEIF, TIFF, the
// ffmpeg stills), from memory, fitted into max_px. Used for pictures inside documents.
Result<Rgb> decode_picture(std::span<const uint8_t> bytes, uint32_t max_px);

// Icon files: the largest picture of a Windows icon or cursor, or of an Apple icon family.
bool is_ico(std::span<const uint8_t> bytes);
Result<Rgb> decode_ico(std::span<const uint8_t> bytes, uint32_t max_px);
Result<Rgb> decode_icns(std::span<const uint8_t> bytes, uint32_t max_px);

// Documents drawn or read from memory: SVG drawings, fonts, the thumbnail of an Office
// 97-2003 file and the preview of a DOS binary EPS file. Nothing when the bytes are none of
// these; "the preview has no thumbnail for this file" when the document holds no picture.
std::optional<Result<Rgb>> decode_document(std::span<const uint8_t> bytes, uint32_t max_px);
// Whether the first bytes (up to 4,096) of a file are those of such a document.
bool is_document(std::span<const uint8_t> head);
bool is_svg(std::span<const uint8_t> bytes);
Result<Rgb> render_svg(std::span<const uint8_t> bytes, uint32_t max_px);
bool is_font(std::span<const uint8_t> bytes);
Result<Rgb> render_font(std::span<const uint8_t> bytes, uint32_t max_px);
bool is_ole(std::span<const uint8_t> bytes);
// Windows metafiles (WMF, with or without the placeable header, and EMF).
bool is_wmf(std::span<const uint8_t> bytes);
bool is_emf(std::span<const uint8_t> bytes);
Result<Rgb> render_metafile(std::span<const uint8_t> bytes, uint32_t max_px);
// An Office 97-2003 file's thumbnail, read from the file without loading all of it.
Result<Rgb> ole_thumbnail_file(const std::string& path, uint32_t max_px);

// Where the helper program is looked for, in order, for the program `program` (none when
// empty): beside it, in its private folder ../lib/kelvarun, where this build made it, then
// under the install prefix.
std::vector<std::string> helper_paths(const std::filesystem::path& program);
// The first of the running program's `helper_paths` that can be run; empty when none can.
const std::string& helper_path();

// Tests: told each step that a helper names, as soon as the caller learns of it.
void set_step_observer(std::function<void(std::string_view step)> observer);

// Reads a whole file of at most `limit` bytes.
Result<std::vector<uint8_t>> read_file(const std::string& path, uint64_t limit);

}  // namespace kv::preview::local
