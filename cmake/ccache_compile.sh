#!/bin/sh
# The compiler launcher: runs one compile through ccache (given as the first argument).
# When the compile writes a precompiled header, the previous .gch is removed first. The unit that
# builds it names the same header with -include, so g++ (and ccache's look at the unit) would
# otherwise read the old .gch instead of the headers: ccache then keys the new .gch by the old one
# rather than by the headers' text, and can hand back a .gch built from older headers, after which
# every unit compiled with it fails with "redefinition" errors.
ccache=$1
shift
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
case "$out" in
  *.gch) rm -f "$out" ;;
esac
exec "$ccache" "$@"
