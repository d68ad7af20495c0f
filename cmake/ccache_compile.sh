#!/bin/sh
# The compiler launcher: runs one compile through ccache (given as the first argument).
# When the compile writes a precompiled header, the previous .gch is removed first. The unit that
# builds it names the same header with -include, so g++ (and ccache's look at the unit) would
# otherwise read the old .gch instead of the headers: ccache then keys the new .gch by the old one
# rather than by the headers' text, and can hand back a .gch built from older headers, after which
# every unit compiled with it fails with "redefinition" errors.
# A precompiled header is also cached in depend mode, keyed by the full text of every header it
# read: in the default mode ccache keys it by the preprocessed text, which has no comments, so a
# header changed only in a comment would get back the .gch built from its older text, and g++
# rejects that .gch's copy of the header (its recorded size and checksum no longer match), reads
# the header again and fails with the same "redefinition" errors.
ccache=$1
shift
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
case "$out" in
  *.gch)
    rm -f "$out"
    CCACHE_DEPEND=1
    export CCACHE_DEPEND
    ;;
esac
exec "$ccache" "$@"
