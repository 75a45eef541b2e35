#pragma once
// The order of a folder listing, shared by the file server and the share-link
// server: folders before everything else, then by the name lower-cased (full Unicode
// mapping) compared byte by byte, a name that is a prefix of another first. The sort
// is stable: entries with equal keys keep the order they came in.

#include <vector>

#include "remote/src/protocol/messages.h"

namespace kv::remote::protocol {

void sort_listing(std::vector<Entry>& entries);

}  // namespace kv::remote::protocol
