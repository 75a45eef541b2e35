#pragma once
// TIFF structures (whole files, EXIF blocks, raw-file metadata) read into an
// EXIF record, and that record applied to the media facts.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/src/info.h"
#include "media/src/io.h"

namespace kv::media {

enum class Ifd { Main, Sub, Exif, Gps };

using Size = std::pair<uint32_t, uint32_t>;

struct Exif {
  std::optional<uint8_t> gps_latitude_ref, gps_longitude_ref;
  std::optional<double> gps_latitude, gps_longitude;
  std::optional<std::pair<uint64_t, uint64_t>> preview_jpeg;  // file offset, length
  std::optional<std::string> make, model, software, date_time, artist, copyright;
  std::optional<uint32_t> orientation;
  std::optional<std::pair<uint32_t, uint32_t>> exposure_time;
  std::optional<double> f_number, focal_length;
  std::optional<uint32_t> iso, iso_speed, pixel_x_dimension, pixel_y_dimension, focal_length_35mm;
  std::optional<std::string> date_time_original, date_time_digitized, offset_time, offset_time_original;
  std::optional<std::string> body_serial_number, lens_model, unique_camera_model;
  bool is_dng = false;
  std::optional<Size> main_size;
  std::vector<Size> image_sizes;
  std::optional<Size> default_crop;

  // Writes the record's facts into unset fields of `info`.
  static void apply(const Exif& exif, MediaInfo& info);
  // The image's size: for raw files the crop or the largest full-resolution image.
  static std::optional<Size> dims(const Exif& exif, bool raw);
};

// Exchanges width and height when the orientation says the image is stored turned.
Size displayed(const Exif& exif, Size size);

namespace tiff {

// Reads the TIFF structure whose "II"/"MM" stands at `base`.
Status read(io::Src& src, uint64_t base, Ifd first, Exif& exif);

std::optional<uint32_t> uint(uint16_t type, io::Bytes value, size_t index, bool little);
std::optional<double> rational(uint16_t type, io::Bytes value, size_t index, bool little);
std::optional<double> dms(uint16_t type, io::Bytes value, bool little);
std::string trim_float(double value);

}  // namespace tiff
}  // namespace kv::media
