/*
 * Turns an ISO media file into MediaInfo in two stages. probe() lists the top-level boxes and
 * settles the family from ftyp and the file extension; still images then go to items(), while
 * other files have their moov walked into a Moov of raw facts. fill() or cr3() afterwards
 * interprets those facts, so the walkers write nothing to MediaInfo. The walk is built on atoms(),
 * which yields clamped body ranges, and body(), which reads a bounded prefix of one. Field offsets
 * below count from the start of a box body, where byte 0 is the version.
 */
#include "media/src/bmff.h"

#include <cmath>

#include "media/src/readers.h"

namespace kv::media::bmff {

// The pointer refers into the caller's vector, so that vector must outlive it and stay unchanged
// while it is used.
const Atom* first_of(const std::vector<Atom>& list, uint32_t type) {
  for (const Atom& a : list) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

// The subtraction relies on body_end >= body_start, which atoms() guarantees for the boxes it
// lists. A box may hold fewer than n bytes, so callers test the length before reading a field.
Result<std::vector<uint8_t>> body(io::Src& src, const Atom& a, uint64_t n) {
  return src.vec(a.body_start, std::min(n, a.body_end - a.body_start));
}

namespace {

using io::fourcc;

// Matrix entries are signed, and the sign is what tells the rotations apart.
int32_t s32(io::Bytes b, size_t at) { return static_cast<int32_t>(io::be32(b, at)); }

// Fills t from one trak. Absent or short boxes leave the defaults in place, while a failed read
// returns at once and leaves t partly filled, so the caller must not keep it.
Status read_track(io::Src& src, const Atom& trak, Track& t) {
  KV_TRY(auto children, atoms(src, trak.body_start, trak.body_end));
  for (const Atom& c : children) {
    if (c.type == fourcc("tkhd")) {
      KV_TRY(auto v, body(src, c, 96));
      io::Bytes b(v.data(), v.size());
      bool v1 = !b.empty() && b[0] == 1;
      // Version 1 stores two times and the duration in 64 bits instead of 32, which moves the
      // later fields 12 bytes on: the matrix from 40 to 52 and the size from 76 to 88.
      size_t m = v1 ? 52 : 40, wh = v1 ? 88 : 76;
      // Width and height are 16.16 fixed point: 0x07800000 / 65536 gives 1920.
      if (io::has(b, wh, 4)) t.width = s32(b, wh) / 65536.0;
      if (io::has(b, wh + 4, 4)) t.height = s32(b, wh + 4) / 65536.0;
      if (io::has(b, m, 20)) {
        // Entries are 4 bytes each in rows of three; the third of a row plays no part in rotation,
        // hence the step from m + 4 to m + 12.
        int32_t a = s32(b, m), bb = s32(b, m + 4), cc = s32(b, m + 12), d = s32(b, m + 16);
        // Signs alone are tested, so a scaled rotation matrix still matches. Quarter turns also
        // set swap, because the displayed width is then the stored height; a half turn keeps the
        // sides as they are.
        if (a == 0 && bb > 0 && cc < 0 && d == 0) {
          t.rotation = 90;
          t.swap = true;
        } else if (a == 0 && bb < 0 && cc > 0 && d == 0) {
          t.rotation = 270;
          t.swap = true;
        } else if (a < 0 && d < 0) {
          t.rotation = 180;
        }
      }
    } else if (c.type == fourcc("mdia")) {
      KV_TRY(auto mdia, atoms(src, c.body_start, c.body_end));
      for (const Atom& m : mdia) {
        if (m.type == fourcc("mdhd")) {
          KV_TRY(auto v, body(src, m, 32));
          io::Bytes b(v.data(), v.size());
          // Version 1 has 64-bit times, so the timescale sits at 20 rather than 12 and the
          // duration takes 8 bytes.
          if (!b.empty() && b[0] == 1) {
            if (io::has(b, 20, 4)) t.media_timescale = io::be32(b, 20);
            if (io::has(b, 24, 8)) t.media_duration = io::be64(b, 24);
          } else {
            if (io::has(b, 12, 4)) t.media_timescale = io::be32(b, 12);
            if (io::has(b, 16, 4)) {
              uint32_t d = io::be32(b, 16);
              // All ones means an unknown duration; it is kept as 0, which fill() and frame_rate()
              // treat as absent.
              t.media_duration = d == 0xFFFFFFFF ? 0 : d;
            }
          }
        } else if (m.type == fourcc("hdlr")) {
          KV_TRY(auto v, body(src, m, 12));
          if (v.size() >= 12) t.handler = io::be32(io::Bytes(v.data(), v.size()), 8);
        } else if (m.type == fourcc("minf")) {
          KV_TRY(auto minf, atoms(src, m.body_start, m.body_end));
          const Atom* stbl = first_of(minf, fourcc("stbl"));
          // Moves on to the next child of mdia, so a minf without a sample table does not end the
          // track.
          if (!stbl) continue;
          KV_TRY(auto st, atoms(src, stbl->body_start, stbl->body_end));
          for (const Atom& s : st) {
            // Just the first offset is wanted, so 8 bytes of header plus one 4-byte or 8-byte
            // entry are enough to read.
            if (s.type == fourcc("stco") || s.type == fourcc("co64")) {
              bool wide = s.type == fourcc("co64");
              KV_TRY(auto v, body(src, s, wide ? 16 : 12));
              io::Bytes b(v.data(), v.size());
              if (b.size() >= 8 && io::be32(b, 4) != 0) {
                // Clearing first means a later table that is cut short does not leave the offset
                // of an earlier one behind.
                t.first_chunk_offset.reset();
                if (wide && io::has(b, 8, 8)) t.first_chunk_offset = io::be64(b, 8);
                if (!wide && io::has(b, 8, 4)) t.first_chunk_offset = io::be32(b, 8);
              }
            } else if (s.type == fourcc("stsd")) {
              KV_TRY(auto v, body(src, s, 4096));
              io::Bytes b(v.data(), v.size());
              if (b.size() >= 8 && io::be32(b, 4) != 0) {
                // The first sample entry starts at 8 with its own size field, which counts that
                // header too. A size of 100 copies bytes 8 to 108; a size beyond what was read is
                // cut to the bytes at hand.
                uint64_t size = io::has(b, 8, 4) ? io::be32(b, 8) : 0;
                uint64_t end = std::min<uint64_t>(io::add_sat(8, size), b.size());
                t.sample_entry.assign(v.begin() + 8, v.begin() + std::max<uint64_t>(end, 8));
              }
            } else if (s.type == fourcc("stsz") || s.type == fourcc("stz2")) {
              KV_TRY(auto v, body(src, s, 12));
              // Both box types keep the sample count at offset 8.
              t.sample_count = v.size() >= 12 ? io::be32(io::Bytes(v.data(), v.size()), 8) : 0;
            } else if (s.type == fourcc("stts")) {
              // 65536 bytes hold at most 8191 runs of 8 bytes after the 8-byte header; longer
              // tables are used as far as that.
              KV_TRY(auto v, body(src, s, 65536));
              io::Bytes b(v.data(), v.size());
              t.stts.clear();
              if (b.size() >= 8) {
                uint32_t n = io::be32(b, 4);
                // The has() test ends the loop at the bytes held, whatever count the box declares.
                for (uint32_t i = 0; i < n && io::has(b, 8 + size_t(i) * 8, 8); ++i) {
                  t.stts.emplace_back(io::be32(b, 8 + size_t(i) * 8), io::be32(b, 12 + size_t(i) * 8));
                }
              }
            }
          }
        }
      }
    }
  }
  return ok();
}

// Walks the children of moov, collecting into `moov`.
Status walk_moov(io::Src& src, const Atom& m, Moov& moov) {
  // A soft error inside a trak, meta or udta box is dropped and the walk goes on; other errors end
  // it. What was collected before that stays in moov.
  KV_TRY(auto children, atoms(src, m.body_start, m.body_end));
  for (const Atom& c : children) {
    if (c.type == fourcc("mvhd")) {
      KV_TRY(auto v, body(src, c, 32));
      io::Bytes b(v.data(), v.size());
      if (!b.empty() && b[0] == 1) {
        if (io::has(b, 4, 8)) moov.creation_time = io::be64(b, 4);
        if (io::has(b, 20, 4)) moov.timescale = io::be32(b, 20);
        if (io::has(b, 24, 8)) moov.duration = io::be64(b, 24);
      } else {
        if (io::has(b, 4, 4)) moov.creation_time = io::be32(b, 4);
        if (io::has(b, 12, 4)) moov.timescale = io::be32(b, 12);
        if (io::has(b, 16, 4)) {
          uint32_t d = io::be32(b, 16);
          // As in mdhd, all ones stands for an unknown duration and becomes 0.
          moov.duration = d == 0xFFFFFFFF ? 0 : d;
        }
      }
    } else if (c.type == fourcc("mvex")) {
      KV_TRY(auto mv, atoms(src, c.body_start, c.body_end));
      // Fragmented files may give their total length here; fill() turns to it when the mvhd
      // duration is 0.
      if (const Atom* mehd = first_of(mv, fourcc("mehd"))) {
        KV_TRY(auto v, body(src, *mehd, 16));
        io::Bytes b(v.data(), v.size());
        if (!b.empty() && b[0] == 1) {
          if (io::has(b, 4, 8)) moov.fragment_duration = io::be64(b, 4);
        } else if (io::has(b, 4, 4)) {
          moov.fragment_duration = io::be32(b, 4);
        }
      }
    } else if (c.type == fourcc("trak")) {
      // Tracks past the 64th are skipped, but the remaining boxes of moov are still read.
      if (moov.tracks.size() >= 64) continue;
      Track t;
      // The track is built aside and added only on success, so no half-read track reaches fill().
      Status st = read_track(src, c, t);
      if (st.ok()) {
        moov.tracks.push_back(std::move(t));
      } else if (!io::is_soft(st.error())) {
        return st;
      }
    } else if (c.type == fourcc("meta")) {
      KV_CHECK(io::soft(read_meta(src, c.body_start, c.body_end, moov)));
    } else if (c.type == fourcc("udta")) {
      KV_CHECK(io::soft(read_udta(src, c.body_start, c.body_end, moov)));
    } else if (c.type == fourcc("uuid") && is_cmt(c)) {
      KV_CHECK(read_cmt(src, c, moov));
    }
  }
  return ok();
}

// Writing the test as !(v > 0) also sends NaN to 0. The clamp comes before the cast because
// converting an out-of-range double is undefined. 1919.6 gives 1920.
uint32_t size_u32(double v) {
  if (!(v > 0)) return 0;
  double r = std::round(v);
  return r >= 4294967295.0 ? 4294967295u : uint32_t(r);
}

}  // namespace

std::string_view family_text(Family f) {
  switch (f) {
    case Family::QuickTime: return "QuickTime";
    case Family::Mp4: return "MP4";
    case Family::Mp4Audio: return "MPEG-4 Audio";
    case Family::ThreeGp: return "3GP";
    case Family::Heif: return "HEIF";
    case Family::Avif: return "AVIF";
    case Family::Cr3: return "Canon CR3";
    case Family::Braw: return "Blackmagic RAW";
  }
  return "MP4";
}

// Lists the boxes in [start, end) from their headers, without reading bodies, up to 4096 of them.
// Malformed sizes end the list quietly and keep what came before, but a header that cannot be read
// in full is an error and the list is lost.
Result<std::vector<Atom>> atoms(io::Src& src, uint64_t start, uint64_t end) {
  std::vector<Atom> list;
  // A range with no room for a header gives an empty list. The saturating add keeps a start near
  // the top of the 64-bit range from wrapping.
  if (end < io::add_sat(start, 8)) return list;
  uint64_t p = start;
  while (list.size() < 4096) {
    KV_TRY(io::Bytes h, src.read(p, 8));
    if (h.size() < 8) return io::eof();
    uint32_t type = io::be32(h, 4);
    if (type == 0) break;
    uint32_t s = io::be32(h, 0);
    uint64_t size, header = 8;
    // Size 0 means the box runs to the end of the range. Size 1 means the real size is in the 8
    // bytes after the type, making the header 16 bytes long.
    if (s == 0) {
      size = end - p;
    } else if (s == 1) {
      KV_TRY(io::Bytes x, src.read(io::add_sat(p, 8), 8));
      if (x.size() < 8) return io::eof();
      size = io::be64(x, 0);
      header = 16;
    } else {
      size = s;
    }
    // A size smaller than the header would put the next position inside this box, or leave it
    // where it is.
    if (size < header) break;
    // The declared end moves the walk while the clamped one bounds the body. A box claiming 1000
    // bytes in a range of 500 is listed with its body cut at end, and is then the last one.
    uint64_t box_end = io::add_sat(p, size);
    Atom a;
    a.type = type;
    a.body_end = std::min(end, box_end);
    a.body_start = p + header;
    if (type == fourcc("uuid")) {
      // The 16 bytes after a uuid header name its real type, and the body starts behind them. If
      // they cannot be read, user_type stays empty and is_cmt() rejects the box.
      KV_TRY(auto ut, io::soft(src.vec(a.body_start, 16)));
      if (ut && ut->size() == 16) {
        std::array<uint8_t, 16> u{};
        std::copy(ut->begin(), ut->end(), u.begin());
        a.user_type = u;
      }
      a.body_start = io::add_sat(a.body_start, 16);
    }
    // Keeps the rule body_start <= body_end that body() depends on when it subtracts.
    if (a.body_end < a.body_start) break;
    list.push_back(a);
    p = box_end;
    if (end < io::add_sat(p, 8)) break;
  }
  return list;
}

// The extension "braw" outranks the brand, and a file without ftyp counts as QuickTime. Otherwise
// the major brand in the first 4 bytes decides, with MP4 for brands not matched here.
Family family(std::optional<io::Bytes> ftyp, std::string_view ext) {
  if (ext == "braw") return Family::Braw;
  if (!ftyp) return Family::QuickTime;
  io::Bytes b = *ftyp;
  if (b.size() < 4) return Family::Mp4;
  auto major = [&](std::string_view s) { return io::eq(b, 0, s); };
  if (major("F4A ") || major("M4A ") || major("M4B ") || major("M4P ")) return Family::Mp4Audio;
  if (major("avif") || major("avis")) return Family::Avif;
  if (major("crx ")) return Family::Cr3;
  for (std::string_view h : {"heic", "heim", "heis", "heix", "hevc", "hevx", "mif1", "msf1"}) {
    if (!major(h)) continue;
    // Compatible brands follow the major brand and the 4-byte minor version. A file with major
    // brand mif1 that lists avif is therefore AVIF, not HEIF.
    for (size_t at = 8; at + 4 <= b.size(); at += 4) {
      if (io::eq(b, at, "avif") || io::eq(b, at, "avis")) return Family::Avif;
    }
    return Family::Heif;
  }
  if (major("qt  ")) return Family::QuickTime;
  // A two-letter prefix, so 3gp4 and 3g2a both match.
  if (major("3g")) return Family::ThreeGp;
  return Family::Mp4;
}

// Uses the commonest sample duration if it covers at least half of the samples, else the average
// over the stts runs. Without usable runs it divides the sample count by the media duration.
std::optional<double> frame_rate(const Track& t) {
  const double ts = t.media_timescale;
  if (t.media_timescale == 0) return std::nullopt;
  uint64_t n = 0;
  for (auto [c, d] : t.stts) n += c;
  double rate;
  if (t.stts.empty() || n == 0) {
    if (!t.sample_count || !t.media_duration) return std::nullopt;
    rate = ts * t.sample_count / double(t.media_duration);
  } else {
    size_t best = 0;
    for (size_t i = 0; i < t.stts.size(); ++i) {
      // On equal counts the later run wins.
      if (t.stts[i].first >= t.stts[best].first) best = i;
    }
    auto [count, delta] = t.stts[best];
    // A dominant run ignores stray samples: timescale 24000 and delta 1001 give 23.976. With
    // timescale 600 and runs (4,20), (3,30), (3,24), the best covers 4 of 10, so the average 600 *
    // 10 / 242 = 24.793 is used.
    if (delta != 0 && 2 * uint64_t(count) >= n) {
      rate = ts / delta;
    } else {
      uint64_t s = 0;
      for (auto [c, d] : t.stts) s += uint64_t(c) * d;
      if (s == 0) return std::nullopt;
      rate = ts * double(n) / double(s);
    }
  }
  // The negated range test would also turn away NaN. Rates are kept to three decimals.
  if (!(rate >= 0.5 && rate <= 1000)) return std::nullopt;
  return std::round(rate * 1000) / 1000;
}

// Picks one video, one sound and one timecode track, then derives the output from them. The track
// pointers refer into moov.tracks, which stays const throughout.
Status fill(io::Src& src, Family fam, const Moov& moov, MediaInfo& info) {
  const Track* video = nullptr;
  const Track* sound = nullptr;
  const Track* tc = nullptr;
  uint64_t best_area = 0;
  for (const Track& t : moov.tracks) {
    bool has_entry = t.sample_entry.size() >= 8;
    if (t.handler == fourcc("vide") && has_entry) {
      double prod = t.width * t.height;
      // The upper bound keeps the product within uint64_t before the cast; outside it the area
      // counts as 0.
      uint64_t area = prod > 0 && prod < 1.8e19 ? uint64_t(prod) : 0;
      // The largest picture wins, and on a tie the later track.
      if (!video || area >= best_area) {
        video = &t;
        best_area = area;
      }
    }
    if (!sound && t.handler == fourcc("soun") && has_entry) sound = &t;
    if (!tc && (t.handler == fourcc("tmcd") || (has_entry && t.code() == fourcc("tmcd")))) tc = &t;
  }
  std::optional<double> dur;
  // Sources in order of preference: the movie header, the fragment total, then the longest track
  // by its own timescale.
  if (moov.duration && moov.timescale) {
    dur = double(moov.duration) / moov.timescale;
  } else if (moov.fragment_duration && moov.timescale) {
    dur = double(moov.fragment_duration) / moov.timescale;
  } else {
    for (const Track& t : moov.tracks) {
      if (t.media_duration && t.media_timescale) {
        double d = double(t.media_duration) / t.media_timescale;
        if (!dur || d > *dur) dur = d;
      }
    }
  }
  if (dur && std::isfinite(*dur) && *dur > 0) info.duration_secs = dur;
  if (video) {
    uint32_t w = size_u32(video->width), h = size_u32(video->height);
    // Without a usable track header size, the coded size in the sample entry stands in.
    if (w == 0 || h == 0) {
      io::Bytes e = video->entry();
      w = io::has(e, 32, 2) ? io::be16(e, 32) : 0;
      h = io::has(e, 34, 2) ? io::be16(e, 34) : 0;
    }
    // Done after the fallback so that either source is turned: 1920x1080 rotated by 90 is reported
    // as 1080x1920.
    if (video->swap) std::swap(w, h);
    if (w && h) {
      info.width = w;
      info.height = h;
    }
    if (video->rotation) io::set(info.extra, "rotation", std::to_string(video->rotation));
    info.video_codec = video_codec(video->code());
    info.frame_rate = frame_rate(*video);
    io::Bytes e = video->entry();
    // Child boxes begin after the 86 fixed bytes of a video sample entry.
    size_t p = 86;
    for (int i = 0; i < 64 && io::has(e, p, 8); ++i) {
      uint32_t size = io::be32(e, p);
      if (size < 8 || !io::has(e, p, size)) break;
      if (io::eq(e, p + 4, "colr")) {
        if (size >= 16 && (io::eq(e, p + 8, "nclx") || io::eq(e, p + 8, "nclc"))) {
          // After the box header come the 4-byte colour type, 2 bytes of primaries and then the
          // transfer function, at p + 14.
          uint16_t transfer = io::be16(e, p + 14);
          if (transfer == 16) io::set(info.extra, "hdr", "PQ");
          if (transfer == 18) io::set(info.extra, "hdr", "HLG");
        }
        break;
      }
      p += size;
    }
    if (fam == Family::Braw) io::set(info.extra, "codec_fourcc", io::fourcc_str(video->code()));
  }
  if (sound) {
    if (auto a = audio(*sound)) {
      info.audio_codec = a->name;
      info.audio_channels = a->channels >= 1 && a->channels <= 256 ? std::optional<uint32_t>(a->channels) : std::nullopt;
      info.sample_rate = a->rate ? std::optional<uint32_t>(a->rate) : std::nullopt;
    }
  }
  std::optional<time::TimecodeFields> fields;
  // Byte 32 holds the frames per second, hence the 33 bytes. The track's first sample is a 32-bit
  // frame number, read from the first chunk; bit 0 of the flags word at 20 marks drop-frame
  // counting.
  if (tc && tc->sample_entry.size() >= 33 && tc->sample_entry[32] != 0 && tc->first_chunk_offset) {
    KV_TRY(std::optional<uint32_t> value, io::soft(src.be32(*tc->first_chunk_offset)));
    if (value) {
      io::Bytes e = tc->entry();
      bool drop = io::be32(e, 20) & 1;
      uint32_t fps = e[32];
      io::set(info.extra, "timecode", time::timecode(*value, fps, drop));
      fields = time::timecode_fields(*value, fps, drop);
    }
  }
  tags(moov, fam, info, fields);
  if (moov.camera_xml) sony_xml(*moov.camera_xml, info);
  // Runs after tags() and sony_xml(), so the header time is used only if they set no capture time.
  // It counts seconds from 1904, and the subtraction moves it to the 1970 epoch. The accepted
  // range runs from the start of 1980 to the start of 2100, which also excludes an unset 0.
  if (!info.captured_at && moov.creation_time >= 2398377600ull && moov.creation_time <= 6185289600ull) {
    info.captured_at = int64_t(moov.creation_time) - 2082844800;
  }
  if (fam == Family::Braw && video && video->first_chunk_offset) {
    KV_CHECK(io::soft(braw_frame(src, *video->first_chunk_offset, info)));
  }
  return ok();
}

Status probe(io::Src& src, std::string_view ext, MediaInfo& info) {
  KV_TRY(std::vector<Atom> top, atoms(src, 0, src.len()));
  const Atom* ftyp = first_of(top, fourcc("ftyp"));
  std::optional<std::vector<uint8_t>> ftyp_bytes;
  if (ftyp) {
    KV_TRY(auto v, body(src, *ftyp, 256));
    ftyp_bytes = std::move(v);
  }
  // family() gets a view into ftyp_bytes, so the vector has to stay alive across the call.
  Family fam = family(ftyp_bytes ? std::optional<io::Bytes>(io::Bytes(ftyp_bytes->data(), ftyp_bytes->size()))
                                 : std::nullopt,
                      ext);
  info.format = std::string(family_text(fam));
  if (fam == Family::Heif || fam == Family::Avif) return items(src, top, info);
  Moov moov;
  // After a soft error the facts gathered so far are still used; with no moov box an empty Moov
  // goes on.
  if (const Atom* m = first_of(top, fourcc("moov"))) KV_CHECK(io::soft(walk_moov(src, *m, moov)));
  // The sample entry code can correct a family taken from the brand, for example a Blackmagic RAW
  // clip with another extension. It must run before the Cr3 test and before fill(), which both act
  // on fam.
  for (const Track& t : moov.tracks) {
    if (t.sample_entry.size() >= 8 && is_braw_fourcc(t.code())) {
      fam = Family::Braw;
      info.format = "Blackmagic RAW";
      break;
    }
  }
  if (fam == Family::Cr3) {
    cr3(moov, info);
    return ok();
  }
  return fill(src, fam, moov, info);
}

}  // namespace kv::media::bmff
