#!/bin/sh
# The README and the user's pages, laid out as in the source (DIR/README.md,
# DIR/doc/*.md) for a package's documentation, so that their links hold.
# The pages for developers and packagers stay in the source: links to them
# become their names there.
#
#   packaging/user-documents.sh DIR      (from the top of the source)
set -eu
dir=$1
mkdir -p "$dir/doc"
cp -p README.md "$dir/"
cp -p doc/data-files.md doc/interrupted-runs.md doc/limits.md doc/messages.md doc/windows.md "$dir/doc/"
sed -i -E 's#\[([^]]+)\]\((doc/)?(development|packaging|performance)\.md(\#[^)]*)?\)#\1, `doc/\3.md` in the source#g' \
  "$dir/README.md" "$dir"/doc/*.md
