// Every test program, and every program its tests start, sees drive places of its own
// (/mnt, /media, /run/media emptied in a mount namespace of the test's), never the
// machine's drives: a test that lists drives must not depend on what is plugged in.

#include "core/tests/drive_places.h"

namespace {
::testing::Environment* const own_places = ::testing::AddGlobalTestEnvironment(new kv::testing::OwnDrivePlaces);
}  // namespace
