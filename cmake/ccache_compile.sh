#!/bin/sh
# The compiler launcher: runs one compile through ccache (given as the first argument).
# A precompiled header is looked up by its preprocessed text (CCACHE_NODIRECT) rather than by
# ccache's direct-mode manifest: in direct mode ccache has handed back a .gch built from older
# versions of the headers it holds, and every unit compiled with it then fails with
# "redefinition" errors. The units themselves keep direct mode.
ccache=$1
shift
case " $* " in
  *.gch" "*) CCACHE_NODIRECT=1; export CCACHE_NODIRECT ;;
esac
exec "$ccache" "$@"
