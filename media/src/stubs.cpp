// Readers still to come.
#include "media/src/readers.h"
namespace kv::media {
namespace other {
Status avi(io::Src&, MediaInfo&) { return ok(); }
Status matroska(io::Src&, MediaInfo&) { return ok(); }
}  // namespace other
namespace bmff {
Status probe(io::Src&, std::string_view, MediaInfo&) { return ok(); }
}  // namespace bmff
}  // namespace kv::media
