/*
 * Holds the fixed list of tag labels, builds the prompt for a label, stores label vectors in a
 * cache file and turns similarity scores into ranked tags. cache_key folds the model id, prompt
 * template, labels and weights digest into one number by chaining fnv1a. write_cache puts that
 * number into a 24-byte header with count and dim, and read_cache hands back vectors only when the
 * header and the file length agree with what the caller asks for. select works apart from the
 * cache: it converts raw scores to probabilities, sorts them and cuts the list by two thresholds.
 */
#include "semantic/src/tags.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/src/fs.h"
#include "semantic/src/model.h"

namespace kv::semantic::tags {

// The position of a label matters: moving or inserting an entry shifts the indices after it, and a
// key that cache_key makes over these labels changes too. The array length is fixed by
// kLabelCount, so it must change together with the list: too many entries don't compile, while too
// few leave empty labels at the end.
const std::array<std::string_view, kLabelCount> LABELS = {
    "person", "people", "man", "woman", "child", "baby", "elderly person", "couple", "family",
    "group of friends", "crowd", "audience", "portrait", "headshot", "selfie", "group photo",
    "face", "smiling person", "laughing person", "hands", "silhouette", "back view of a person",
    "bride", "groom", "athlete", "musician", "singer", "dancer", "model posing", "chef", "doctor",
    "nurse", "police officer", "soldier", "construction worker", "farmer", "drummer", "guitarist",
    "pianist", "DJ", "skateboarder", "surfer", "cyclist", "runner", "swimmer", "basketball player",
    "football player", "soccer player", "baseball player", "boxer", "yoga", "interview",
    "talking head", "podcast recording", "presentation", "speech", "conference",
    "panel discussion", "meeting", "office work", "classroom", "lecture", "wedding",
    "wedding ceremony", "wedding reception", "first dance", "wedding rings", "wedding cake",
    "birthday party", "party", "celebration", "graduation", "funeral", "church service", "worship",
    "prayer", "baptism", "concert", "live music", "music festival", "stage performance", "theater",
    "dance performance", "rehearsal", "recording studio", "band", "choir", "orchestra", "sports",
    "sports game", "stadium", "gym workout", "fitness", "running", "hiking", "camping", "fishing",
    "hunting", "surfing", "skiing", "snowboarding", "skateboarding", "cycling", "swimming", "golf",
    "tennis", "basketball", "american football", "soccer", "baseball", "hockey", "boxing",
    "martial arts", "racing", "cooking", "eating", "drinking", "shopping", "travel", "road trip",
    "parade", "protest", "fireworks", "christmas", "halloween", "playing video games",
    "reading a book", "writing", "painting", "photography", "filmmaking", "behind the scenes",
    "film set", "camera crew", "makeup", "hair styling", "fashion show", "photo shoot", "unboxing",
    "product demo", "tutorial", "driving", "phone call", "using a laptop", "using a smartphone",
    "hugging", "kissing", "handshake", "crying", "walking", "sitting", "jumping", "sleeping",
    "close-up", "extreme close-up", "wide shot", "medium shot", "establishing shot", "aerial view",
    "drone shot", "bird's eye view", "low angle shot", "high angle shot", "point of view shot",
    "over the shoulder shot", "macro photography", "b-roll", "time-lapse", "slow motion",
    "motion blur", "long exposure", "shallow depth of field", "bokeh", "lens flare",
    "fisheye lens", "panorama", "tilt-shift", "black and white", "sepia", "vintage photo",
    "film grain", "high contrast", "low key lighting", "high key lighting", "studio lighting",
    "softbox lighting", "natural light", "backlit", "golden hour", "blue hour", "neon lights",
    "colorful lights", "candlelight", "spotlight", "stage lighting", "smoke", "haze",
    "green screen", "blue screen", "white background", "black background", "studio backdrop",
    "blurry photo", "overexposed photo", "underexposed photo", "dark photo", "reflection",
    "symmetry", "minimalist", "abstract", "pattern", "texture", "flat lay", "product photography",
    "food photography", "real estate photography", "street photography", "documentary photo",
    "candid photo", "posed photo", "screenshot", "screen recording", "document", "text",
    "handwriting", "sign", "poster", "flyer", "logo", "title card", "lower third graphic",
    "infographic", "chart", "map", "diagram", "illustration", "cartoon", "animation", "3d render",
    "video game", "meme", "website", "user interface", "social media post", "slide", "whiteboard",
    "book cover", "album cover", "movie poster", "magazine", "newspaper", "receipt", "ticket",
    "qr code", "color bars", "test pattern", "black frame", "indoors", "outdoors", "city",
    "city street", "downtown", "skyline", "skyscraper", "building", "architecture", "house",
    "apartment", "living room", "bedroom", "kitchen", "bathroom", "dining room", "office",
    "studio", "warehouse", "factory", "garage", "workshop", "restaurant", "cafe", "bar",
    "nightclub", "hotel", "store", "supermarket", "mall", "market", "school", "university",
    "library", "hospital", "church", "church interior", "cathedral", "temple", "mosque", "museum",
    "art gallery", "stage", "auditorium", "arena", "gym", "swimming pool", "playground", "park",
    "garden", "backyard", "farm", "barn", "vineyard", "countryside", "village", "small town",
    "suburb", "neighborhood", "alley", "sidewalk", "crosswalk", "road", "highway", "bridge",
    "tunnel", "parking lot", "gas station", "train station", "subway", "airport", "harbor", "pier",
    "lighthouse", "castle", "ruins", "monument", "statue", "fountain", "construction site",
    "landscape", "nature", "beach", "ocean", "sea", "waves", "coast", "cliff", "island", "lake",
    "river", "waterfall", "pond", "underwater", "mountains", "snowy mountains", "hills", "valley",
    "canyon", "desert", "sand dunes", "forest", "woods", "jungle", "trees", "palm trees", "field",
    "meadow", "wheat field", "flowers", "rose", "sunflower", "plants", "grass", "leaves",
    "autumn leaves", "snow", "ice", "rain", "storm", "lightning", "fog", "clouds", "blue sky",
    "sky", "sunset", "sunrise", "sun", "moon", "stars", "night sky", "milky way",
    "northern lights", "rainbow", "fire", "campfire", "volcano", "rocks", "cave", "night",
    "daytime", "evening", "morning", "summer", "winter", "spring", "autumn", "animal", "dog",
    "puppy", "cat", "kitten", "horse", "cow", "sheep", "pig", "chicken", "bird", "eagle", "duck",
    "fish", "shark", "whale", "dolphin", "deer", "bear", "lion", "tiger", "elephant", "giraffe",
    "monkey", "rabbit", "squirrel", "insect", "butterfly", "bee", "spider", "snake", "wildlife",
    "car", "sports car", "vintage car", "truck", "pickup truck", "bus", "van", "motorcycle",
    "bicycle", "train", "airplane", "helicopter", "boat", "sailboat", "ship", "drone", "traffic",
    "tractor", "food", "meal", "breakfast", "dessert", "cake", "pizza", "burger", "sushi", "salad",
    "fruit", "vegetables", "bread", "meat", "barbecue", "coffee", "tea", "wine", "beer",
    "cocktail", "camera", "video camera", "microphone", "headphones", "loudspeaker", "guitar",
    "piano", "drums", "musical instrument", "laptop", "computer", "computer monitor", "keyboard",
    "smartphone", "tablet", "television", "video editing", "light stand", "tripod", "gimbal",
    "book", "furniture", "chair", "table", "bed", "window", "door", "stairs", "mirror", "clock",
    "lamp", "candle", "money", "jewelry", "watch", "glasses", "sunglasses", "hat", "shoes", "bag",
    "toy", "balloon", "gift", "flag", "cross", "bible", "tools", "weapon", "bottle", "cup", "suit",
    "dress", "red dress", "wedding dress", "uniform", "costume", "jeans", "jacket", "fashion",
    "tattoo", "red", "orange", "yellow", "green", "blue", "purple", "pink", "brown", "white",
    "black", "colorful", "pastel colors", "moody", "cinematic", "dramatic", "romantic", "happy",
    "sad", "peaceful", "busy", "empty", "dirty", "luxury",
};

// Puts the label in place of the two characters "{}", so "dog" gives "a photo of dog.". The
// template must contain "{}", since replace throws when find returns npos.
std::string label_prompt(std::string_view label) {
  std::string out(kPromptTemplate);
  out.replace(out.find("{}"), 2, label);
  return out;
}

// The hash argument lets calls be chained: passing the result of one call into the next equals
// hashing the joined bytes. The multiplication wraps modulo 2^64, which is defined for unsigned
// integers.
uint64_t fnv1a(std::string_view bytes, uint64_t hash) {
  // The loop variable is unsigned so that bytes from 0x80 up aren't sign-extended, which would
  // flip the upper bits of the hash on platforms where char is signed.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

uint64_t cache_key(std::string_view model_id, uint64_t weights_digest, const std::vector<std::string_view>& labels,
                   std::string_view prompt_template) {
  // 0xFF never occurs in valid UTF-8, so it marks where one text ends. Without it the labels "ab",
  // "c" and "a", "bc" would hash alike. The length 1 is given explicitly to the view.
  const std::string_view sep("\xFF", 1);
  uint64_t h = fnv1a(model_id);
  h = fnv1a(sep, h);
  h = fnv1a(prompt_template, h);
  h = fnv1a(sep, h);
  // Label order counts, because each step feeds on the hash so far: the same labels in another
  // order give another key.
  for (std::string_view l : labels) {
    h = fnv1a(l, h);
    h = fnv1a(sep, h);
  }
  char digest[8];
  // The digest is split by shifts rather than copied from memory, so the key is the same on hosts
  // of either byte order. It has a fixed length and comes last, so it needs no separator.
  for (int i = 0; i < 8; ++i) digest[i] = static_cast<char>(weights_digest >> (8 * i));
  return fnv1a(std::string_view(digest, 8), h);
}

namespace {

// Appends the lowest bytes of v, least significant first: 258 written with 4 bytes becomes 02 01
// 00 00. Anything above the requested width is dropped.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reverses put_le by starting at the most significant byte: for 02 01, v is first 1, then 1 * 256
// + 2 = 258. The caller must make sure that at + bytes lies within the input.
uint64_t get_le(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

std::optional<std::vector<float>> read_cache(const std::filesystem::path& path, uint64_t key, uint32_t count,
                                             uint32_t dim) {
  // The expected length is known before the file is read: a file of any other size is
  // refused without reading it.
  if (dim != 0 && count > (UINT64_MAX - 24) / 4 / dim) return std::nullopt;
  // The header takes 24 bytes: 8 for the magic, 8 for the key and 4 each for count and dim. Each
  // value takes 4 more, so 556 vectors of 512 values need 24 + 4 * 556 * 512 = 1138712 bytes. The
  // 64-bit factor comes first to keep the product from being computed in 32 bits.
  const uint64_t expected = 24 + uint64_t{4} * count * dim;
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(path, ec);
  // The error code form of file_size doesn't throw, so a missing file simply counts as no cache.
  if (ec || size != expected) return std::nullopt;
  auto bytes = fs::read_file(path);
  // The length is compared again because the file may have been replaced between the size query
  // and the read. The header reads below rely on at least 24 bytes being there.
  if (!bytes.ok() || bytes->size() != expected) return std::nullopt;
  std::string_view b = *bytes;
  if (b.substr(0, 8) != kCacheMagic || get_le(b, 8, 8) != key || get_le(b, 16, 4) != count || get_le(b, 20, 4) != dim)
    return std::nullopt;
  return vector_from_bytes(b.substr(24));
}

// The caller must pass count * dim values: both numbers go into the header as given, and
// read_cache works out the expected length from them.
Status write_cache(const std::filesystem::path& path, uint64_t key, uint32_t count, uint32_t dim,
                   const std::vector<float>& values) {
  KV_CHECK(fs::create_dirs(path.parent_path()));
  std::string bytes(kCacheMagic);
  put_le(bytes, key, 8);
  put_le(bytes, count, 4);
  put_le(bytes, dim, 4);
  bytes += vector_to_bytes(values);
  // Only the extension changes, so the temporary file sits in the same directory as the target and
  // the rename stays within one file system, which rename needs.
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  // O_TRUNC throws away whatever an interrupted earlier attempt left under the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::from_errno(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop goes on from the first unwritten byte
    // until all are out.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal that arrived before any byte was written isn't a failure; the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so that the final name isn't given to contents that are
  // still waiting to be written.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  // close can report a late write error, so it's checked while the old file is still in place.
  if (::close(fd) != 0) return Error::from_errno(errno);
  // rename swaps the file in one step: a reader opening the path gets the former file or the
  // complete new one, never a half-written one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::from_errno(errno);
  return ok();
}

// Works in three passes: probabilities with their original index, a descending sort, then a cut.
// The index travels with its value because sorting loses the position.
std::vector<std::pair<size_t, float>> select(const std::vector<float>& x, Scoring scoring, float s, float b,
                                             Thresholds thresholds, uint32_t max) {
  std::vector<std::pair<size_t, float>> p(x.size());
  if (scoring == Scoring::Sigmoid) {
    // Each label is judged by itself, so the probabilities need not add up to 1. Where s * x + b
    // is 0 the result is 0.5.
    for (size_t i = 0; i < x.size(); ++i) p[i] = {i, 1.0f / (1.0f + std::exp(-(s * x[i] + b)))};
  } else {
    // Subtracting the largest score before exp leaves the ratios unchanged but, with a positive s,
    // keeps every exponent at or below 0, so exp can't overflow. b isn't used here, as a shared
    // offset cancels out in a softmax.
    float m = -INFINITY;
    for (float v : x)
      if (!std::isnan(v)) m = std::max(m, v);
    float sum = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      // With s = 100 and scores 0.30 and 0.28 the terms are 1 and exp(-2), about 0.135; divided by
      // their sum 1.135 they give about 0.88 and 0.12.
      p[i] = {i, std::exp(s * (x[i] - m))};
      sum += p[i].second;
    }
    for (auto& e : p) e.second /= sum;
  }
  // Descending under the IEEE total order (NaN with the sign bit clear sorts above +∞).
  auto key = [](float f) {
    // Maps the float's bits to an integer that sorts the same way. Negative floats grow in bit
    // pattern as they fall in value, so their lower 31 bits are flipped. Plain float comparison
    // would break the strict ordering that sorting requires once a NaN is present.
    auto bits = std::bit_cast<int32_t>(f);
    return bits < 0 ? bits ^ INT32_MAX : bits;
  };
  // The sort is stable, so labels with equal probability stay in index order and the result is
  // repeatable.
  std::stable_sort(p.begin(), p.end(), [&](const auto& l, const auto& r) { return key(l.second) > key(r.second); });
  std::vector<std::pair<size_t, float>> out;
  for (const auto& e : p) {
    if (out.size() >= max) break;
    // With the default thresholds, 0.40, 0.03, 0.025 and 0.021 yield the first three: the last
    // still reaches lower, but three are already taken and it misses keep.
    bool take = e.second >= thresholds.keep || (out.size() < 3 && e.second >= thresholds.lower);
    // The list is sorted, so nothing after the first refused entry could qualify and the loop can
    // end.
    if (!take) break;
    out.push_back(e);
  }
  return out;
}

}  // namespace kv::semantic::tags
