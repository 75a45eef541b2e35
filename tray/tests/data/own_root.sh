#!/bin/sh
# Runs COMMAND on a root folder of its own, in the mount namespace it is started in (made
# with unshare -m): "/" is a small empty tmpfs, the machine's folders are bound into it
# (all but /mnt and /media, which stay empty), and nothing is left mounted under
# /run/media. The program under test lists no drive of the machine's: its "/" is the test's
# tmpfs, and under /mnt only what the test mounts there.
# Usage: own_root.sh COMMAND [ARGUMENT...]
set -eu
new=$(mktemp -d)
mount -t tmpfs -o size=16m,mode=755 kvtestroot "$new"
for entry in /*; do
  name=${entry#/}
  case $name in
    mnt | media) mkdir "$new/$name" ;;
    lost+found) ;;
    *)
      if [ -L "$entry" ]; then
        ln -s "$(readlink "$entry")" "$new/$name"
      elif [ -d "$entry" ]; then
        mkdir "$new/$name"
        mount --rbind "$entry" "$new/$name"
      fi
      ;;
  esac
done
cd "$new"
mkdir old
pivot_root . old
# The machine's root goes; so do the bound copies of this tmpfs (under /tmp) and of drives
# under /run/media, deepest first.
umount -l /old
rmdir /old
awk '{print $5}' /proc/self/mountinfo | grep -E "^($new|/run/media)(/|\$)" | sort -r | while read -r point; do
  umount -l "$point"
done
rmdir "$new"
cd /
exec "$@"
