#!/usr/bin/env bash
# Makes the user-level tarball nelta-<V>-linux-x86_64.tar.gz from a build directory in which the
# nelta program is built: one top folder nelta-<V>/ holding bin/nelta (stripped) and share/...,
# the layout packaging/install-user.sh installs and the updater downloads.
#
#   make-user-tarball.sh BUILD_DIR VERSION [OUT_DIR]   (OUT_DIR defaults to BUILD_DIR)
set -euo pipefail

[[ $# -ge 2 ]] || { echo "usage: $0 BUILD_DIR VERSION [OUT_DIR]" >&2; exit 2; }
build="$1"
version="$2"
out="${3:-$1}"
top="nelta-$version"
name="$top-linux-x86_64.tar.gz"

stage="$(mktemp -d)"
trap 'rm -rf -- "$stage"' EXIT
for component in program program_user; do
    cmake --install "$build" --component "$component" --prefix "$stage/$top" --strip >/dev/null
done
chmod -R u+rwX,go+rX,go-w "$stage/$top"

# Entries sorted, owned by root, times from SOURCE_DATE_EPOCH when set, gzip without a name or
# time stamp: the same build gives the same bytes.
mtime=()
[[ -n "${SOURCE_DATE_EPOCH:-}" ]] && mtime=(--mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime)
mkdir -p "$out"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner "${mtime[@]}" -cf - "$top" |
    gzip -9n >"$out/$name.tmp"
mv -f "$out/$name.tmp" "$out/$name"
echo "$out/$name"
