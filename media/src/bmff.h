/*
 * Declares the types that carry facts from the box walkers to the code that fills MediaInfo. Atom
 * ranges come from atoms() and are read through body(); Track and Moov collect raw values in the
 * file's own units, and fill(), tags() and cr3() take the finished Moov as const. Zero or an empty
 * optional generally means that the file gave no value, so consumers test before dividing or
 * reporting.
 */
#pragma once
// ISO base media files (QuickTime, MP4, M4A, 3GP, HEIF, AVIF, CR3, Blackmagic RAW):
// boxes, movie facts, metadata tags, items and sample-entry codec names.

#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "media/src/info.h"
#include "media/src/io.h"
#include "media/src/time.h"
#include "media/src/tiff.h"

namespace kv::media::bmff {

// Offsets are absolute positions in the source and the range is half open. The body excludes the
// header and, for uuid boxes, the 16-byte user type.
struct Atom {
  uint64_t body_start = 0;
  uint64_t body_end = 0;
  uint32_t type = 0;
  // Set just for uuid boxes whose 16 type bytes could be read.
  std::optional<std::array<uint8_t, 16>> user_type;
};

enum class Family { QuickTime, Mp4, Mp4Audio, ThreeGp, Heif, Avif, Cr3, Braw };
std::string_view family_text(Family f);

// Durations count in media_timescale units per second, so 48000 units at 48000 are one second.
struct Track {
  std::optional<uint64_t> first_chunk_offset;
  // The first entry of stsd, including its own size and type fields; offsets into it count from
  // the size field.
  std::vector<uint8_t> sample_entry;
  // Runs of (sample count, duration of each sample in the run).
  std::vector<std::pair<uint32_t, uint32_t>> stts;
  double width = 0, height = 0;
  uint64_t media_duration = 0;
  uint32_t media_timescale = 0;
  uint32_t handler = 0;
  uint32_t sample_count = 0;
  // Degrees: 0, 90, 180 or 270. swap accompanies 90 and 270.
  uint16_t rotation = 0;
  bool swap = false;

  // The type follows the 4-byte size; an entry too short to hold both gives 0.
  uint32_t code() const { return sample_entry.size() >= 8 ? io::be32(entry(), 4) : 0; }
  // A view of sample_entry, invalid once that vector changes or the Track goes away.
  io::Bytes entry() const { return io::Bytes(sample_entry.data(), sample_entry.size()); }
};

struct Val {
  std::variant<std::string, int64_t, std::pair<double, double>> v;
  // Null when the value is a number or a pair.
  const std::string* text() const { return std::get_if<std::string>(&v); }
  bool operator==(const Val&) const = default;
};

struct Moov {
  uint64_t creation_time = 0;
  uint32_t timescale = 0;
  uint64_t duration = 0;
  // In units of timescale, like duration.
  uint64_t fragment_duration = 0;
  std::vector<Track> tracks;
  std::vector<std::pair<std::string, Val>> tags;
  std::optional<std::string> camera_xml;
  Exif exif;
};

Result<std::vector<Atom>> atoms(io::Src& src, uint64_t start, uint64_t end);
// The first box of a type in a list, or none.
const Atom* first_of(const std::vector<Atom>& list, uint32_t type);
// At most n bytes of a box's body.
Result<std::vector<uint8_t>> body(io::Src& src, const Atom& a, uint64_t n);
Family family(std::optional<io::Bytes> ftyp, std::string_view ext);
std::optional<double> frame_rate(const Track& t);
Status fill(io::Src& src, Family fam, const Moov& moov, MediaInfo& info);

// Metadata tags.
Status read_meta(io::Src& src, uint64_t start, uint64_t end, Moov& moov);
Status read_udta(io::Src& src, uint64_t start, uint64_t end, Moov& moov);
std::optional<Val> value(uint32_t type, io::Bytes bytes);
std::string normalise(std::string_view name);
void tags(const Moov& moov, Family fam, MediaInfo& info, std::optional<time::TimecodeFields> tc);
void sony_xml(std::string_view xml, MediaInfo& info);
std::optional<std::string> xml_attr(std::string_view xml, std::string_view element, std::string_view attr);
std::optional<std::pair<double, double>> iso6709(std::string_view text);

// Items, CR3 and Blackmagic RAW.
Status items(io::Src& src, const std::vector<Atom>& top, MediaInfo& info);
std::vector<uint16_t> ipma_for(io::Bytes bytes, uint32_t item);
std::optional<std::pair<uint64_t, uint64_t>> iloc_find(io::Bytes bytes, uint32_t item);
Status read_cmt(io::Src& src, const Atom& uuid, Moov& moov);
bool is_cmt(const Atom& a);
void cr3(const Moov& moov, MediaInfo& info);
Status braw_frame(io::Src& src, uint64_t offset, MediaInfo& info);

// Codec names.
std::string video_codec(uint32_t code);
bool is_braw_fourcc(uint32_t code);
struct Audio {
  std::string name;
  uint32_t channels = 0;
  uint32_t rate = 0;
};
std::optional<Audio> audio(const Track& t);
// An audio_object_type of 0 means that no decoder configuration was found.
struct Descriptor {
  uint8_t object_type = 0;
  uint8_t audio_object_type = 0;
};
std::optional<Descriptor> esds(io::Bytes payload);
// Boxes inside a byte slice: (offset, size, type) while each fits.
std::vector<std::tuple<size_t, size_t, uint32_t>> slice_boxes(io::Bytes slice, size_t from, size_t max);

}  // namespace kv::media::bmff
