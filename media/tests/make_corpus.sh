#!/usr/bin/env bash
# Makes the small real media files of tests/data with Debian's tools. The outputs
# are committed, so the tests never depend on these tools or their versions; run
# this again only to change the corpus, then refresh the goldens with
#   kvtool probe media/tests/data/* > media/tests/data/golden.jsonl
# Needs: ffmpeg, libimage-exiftool-perl, imagemagick, webp, libheif-examples,
# libavif-bin, sox, lame, flac, opus-tools, vorbis-tools.
set -euo pipefail
out="$(cd "$(dirname "$0")" && pwd)/data"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
convert=/usr/bin/convert
export TZ=UTC
# Fixed times and encoder names keep the bytes reproducible across runs.
ctime=2024-03-10T12:00:00Z
v="testsrc=size=320x240:rate=25:duration=1"
a="sine=frequency=440:sample_rate=48000:duration=1"

# --- ISO base media ---
# Phone-style QuickTime: H.264 rotated 90 degrees, AAC, a timecode track and keys/ilst metadata.
ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libx264 -preset ultrafast -crf 40 -pix_fmt yuv420p -c:a aac -b:a 32k \
   -timecode 01:00:00:00 -metadata creation_time=$ctime \
   -metadata com.apple.quicktime.make=PhoneCo -metadata com.apple.quicktime.model="Phone 15" \
   -metadata com.apple.quicktime.location.ISO6709=+48.8584+002.2945+035.000/ \
   -movflags use_metadata_tags "$out/phone_h264_rot90.mov"
# The track header matrix turns the picture a quarter (as a phone held upright writes it).
exiftool -q -overwrite_original -Rotation=90 "$out/phone_h264_rot90.mov"
# MP4 with HLG colour (HEVC) and AAC, ©-texts written by exiftool afterwards.
ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libx265 -preset ultrafast -x265-params log-level=none:crf=40 -pix_fmt yuv420p10le \
   -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc -tag:v hvc1 -c:a aac -b:a 32k \
   -movflags +write_colr -metadata creation_time=$ctime "$out/hlg_hevc.mp4"
exiftool -q -overwrite_original -ItemList:Title="Harbour at dawn" -ItemList:Artist="A. Filmer" \
   -UserData:Make=CamCo -UserData:Model="Cam One" "$out/hlg_hevc.mp4"
# ProRes 422 HQ and PCM 24-bit in QuickTime, 23.976 fps.
ff -f lavfi -i "testsrc=size=128x72:rate=24000/1001:duration=0.25" -f lavfi -i "$a" -c:v prores_ks -profile:v 3 \
   -c:a pcm_s24le -metadata creation_time=$ctime "$out/prores_hq.mov"
# DNxHR LB in QuickTime with ALAC sound.
ff -f lavfi -i "testsrc=size=256x144:rate=25:duration=0.2" -f lavfi -i "$a" -c:v dnxhd -profile:v dnxhr_lb \
   -pix_fmt yuv422p -c:a alac "$out/dnxhr_alac.mov"
# Audio-only MPEG-4 files: AAC in M4A (with tags), Opus and FLAC in MP4.
ff -f lavfi -i "$a" -c:a aac -b:a 32k -metadata title="Sine" -metadata artist="Tone Maker" "$out/sine_aac.m4a"
ff -f lavfi -i "$a" -c:a alac "$out/sine_alac.m4a"
ff -f lavfi -i "$a" -c:a libopus -b:a 24k "$out/sine_opus.mp4"
ff -f lavfi -i "$a" -c:a flac -strict -2 "$out/sine_flac.mp4"
# 3GP with H.263 and AAC.
ff -f lavfi -i "testsrc=size=176x144:rate=15:duration=1" -f lavfi -i "sine=frequency=440:sample_rate=16000:duration=1" \
   -c:v h263 -c:a aac -b:a 16k -ac 1 "$out/clip.3gp"
# AV1 in MP4 (fragmented, so the duration comes from the movie extends header).
ff -f lavfi -i "testsrc=size=128x96:rate=30:duration=1" -c:v libaom-av1 -cpu-used 8 -crf 60 \
   -movflags frag_keyframe+empty_moov "$out/frag_av1.mp4"

# --- other video containers ---
ff -f lavfi -i "testsrc=size=160x120:rate=25:duration=1" -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=1" -c:v mjpeg -q:v 31 -c:a pcm_s16le "$out/mjpeg_pcm.avi"
ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libx264 -preset ultrafast -crf 40 -c:a flac \
   -metadata title="Matroska sample" -metadata creation_time=$ctime "$out/h264_flac.mkv"
ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v libvpx-vp9 -deadline realtime -crf 50 -b:v 0 -c:a libopus -b:a 24k \
   "$out/vp9_opus.webm"
ff -f lavfi -i "$v" -f lavfi -i "$a" -c:v mpeg2video -q:v 20 -c:a mp2 -b:a 64k "$out/mpeg2.ts"
ff -f lavfi -i "testsrc=size=320x240:rate=25:duration=0.4" -c:v mpeg2video -q:v 20 "$out/mpeg2.mxf"

# --- stills ---
$convert -size 64x48 gradient:red-blue "$tmp/base.png"
$convert "$tmp/base.png" -quality 50 "$out/photo.jpg"
exiftool -q -overwrite_original -Make=CamCo -Model="Cam One" -LensModel="Prime 35mm" -ISO=200 \
   -ExposureTime=1/250 -FNumber=2.8 -FocalLength=35 -FocalLengthIn35mmFormat=52 \
   -DateTimeOriginal="2023:06:01 09:30:00" -OffsetTimeOriginal=+02:00 -Orientation#=6 \
   -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E -Copyright="© Someone" \
   "$out/photo.jpg"
$convert "$tmp/base.png" "$out/plain.png"
$convert "$tmp/base.png" "$out/plain.gif"
$convert "$tmp/base.png" "$out/plain.bmp"
$convert "$tmp/base.png" -compress none "$out/plain.tif"
$convert "$tmp/base.png" "$out/plain.psd"
cwebp -quiet -q 30 "$tmp/base.png" -o "$out/lossy.webp"
cwebp -quiet -lossless "$tmp/base.png" -o "$out/lossless.webp"
exiftool -q -overwrite_original -Make=CamCo -Model="Cam One" "$out/lossless.webp" || true
heif-enc -q 20 "$tmp/base.png" -o "$out/still.heic" >/dev/null
avifenc --min 40 --max 63 -s 10 "$tmp/base.png" "$out/still.avif" >/dev/null

# --- audio ---
sox -n -r 48000 -b 16 -c 2 "$out/tone.wav" synth 1 sine 440
ff -f lavfi -i "$a" -c:a pcm_s24le -write_bext 1 -metadata description="Scene 1 take 2" \
   -metadata originator="Field Recorder" -metadata origination_date=2024-03-10 \
   -metadata origination_time=12:00:00 -metadata time_reference=172800000 "$out/bwf.wav"
ff -f lavfi -i "$a" -c:a pcm_f32le -rf64 always "$out/rf64.wav"
sox -n -r 44100 -b 16 -c 2 "$out/tone.aiff" synth 1 sine 440
sox -n -r 44100 -b 16 -c 1 -t aifc "$out/tone.aifc" synth 1 sine 440
ff -f lavfi -i "$a" -c:a pcm_s16be "$out/tone.caf"
ff -f lavfi -i "$a" -c:a aac -b:a 32k -f adts "$out/tone.aac"
sox -n -r 44100 -b 16 -c 2 "$tmp/tone.wav" synth 1 sine 440
flac -s -f --tag=TITLE="Flac tone" --tag=ARTIST="Tone Maker" "$tmp/tone.wav" -o "$out/tone.flac"
lame --quiet -b 64 --tt "Mp3 tone" --ta "Tone Maker" --ty 2024 "$tmp/tone.wav" "$out/tone_cbr.mp3"
lame --quiet -V 9 --tt "Vbr tone" "$tmp/tone.wav" "$out/tone_vbr.mp3"
oggenc -Q -q 0 -t "Vorbis tone" "$tmp/tone.wav" -o "$out/tone.ogg"
opusenc --quiet --bitrate 16 --title "Opus tone" "$tmp/tone.wav" "$out/tone.opus"

ls -l "$out"
