#!/bin/sh
# What ships carries no test code and the package layer needs no GUI:
#   check_shipped_code.sh UPDATER KVPACK
# fails when the updater holds a symbol of the tests' encoder, reference CRC or comparison
# helper, or an LZMA encoder, and when kvpack (which links only the package library) needs
# Qt Gui or Widgets.
set -eu
updater=$1
kvpack=$2
found=$(nm -C "$updater" | grep -E 'encodeStream|composePackage|buildPackage|farReference|SymbolEncoder|referenceCrc32|lzmacompare|lzma_[a-z_]*encoder' || true)
if [ -n "$found" ]; then
    echo "test code in $updater:"
    echo "$found"
    exit 1
fi
nm -C "$updater" | grep -q ' U lzma_alone_decoder' || { echo "$updater does not decode with liblzma"; exit 1; }
gui=$(readelf -d "$kvpack" | grep -E 'NEEDED.*libQt5(Gui|Widgets)' || true)
if [ -n "$gui" ]; then
    echo "the package library pulls the GUI into $kvpack:"
    echo "$gui"
    exit 1
fi
echo "no test code in the updater; the package library needs no GUI"
