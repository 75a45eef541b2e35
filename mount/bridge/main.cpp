// kelvarun-mount PORT EXPORT FOLDER: the FUSE bridge, installed beside the program.

#include "mount/bridge/bridge.h"

int main(int argc, char** argv) { return kv::mount::bridge::run(argc, argv, {}); }
