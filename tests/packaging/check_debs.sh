#!/usr/bin/env bash
# Builds the two Debian packages from a build directory's binaries with CPack and checks them as
# an installer and a reviewer would: their file names and fields, what they depend on and
# recommend, what they hold, stripped binaries, no maintainer script that enables or starts the
# service, and lintian with no errors.
#
#   check_debs.sh BUILD_DIR OUT_DIR VERSION
set -uo pipefail

build="$1"
out="$2"
version="$3"
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
check() {
    local what="$1"
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
has() { grep -qE -- "$2" <<<"$1" || { echo "     no /$2/ in: $1"; return 1; }; }
lacks() { ! grep -qE -- "$2" <<<"$1" || { echo "     /$2/ found in: $1"; return 1; }; }

rm -rf -- "$out"
mkdir -p "$out"
# gzip rather than the release's xz: the same content, made several times faster.
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
    >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    echo "packages: cpack failed"
    exit 1
fi
program="$out/nelta_${version}_amd64.deb"
server="$out/nelta-server_${version}_amd64.deb"
for deb in "$program" "$server"; do
    [[ -f "$deb" ]] || { ls -l "$out"; echo "packages: $deb was not made"; exit 1; }
done

field() { dpkg-deb -f "$1" "$2"; }
contents() { dpkg-deb -c "$1" | awk '{ print $6 }'; }
root="$out/root"
dpkg -x "$program" "$root"
dpkg -x "$server" "$root"

# --- nelta ---
check "nelta: package name and version" has "$(field "$program" Package) $(field "$program" Version)" "^nelta $version$"
depends="$(field "$program" Depends)"
check "nelta: depends on the libraries it links (shlibdeps)" has "$depends" "libqt6webenginecore6 \(>="
check "nelta: depends on the web engine's helper process" has "$depends" "libqt6webenginecore6-bin"
check "nelta: depends on the C library" has "$depends" "libc6 \(>="
check "nelta: depends on the SVG icon engine" has "$depends" "libqt6svg6"
check "nelta: recommends nelta-server" has "$(field "$program" Recommends)" "(^|, )nelta-server(,|$)"
files="$(contents "$program")"
for path in ./usr/bin/nelta ./usr/share/nelta/install-kind ./usr/share/applications/nelta.desktop \
    ./usr/share/icons/hicolor/scalable/apps/nelta.svg ./usr/share/icons/hicolor/48x48/apps/nelta.png \
    ./usr/share/icons/hicolor/256x256/apps/nelta.png ./usr/share/man/man1/nelta.1.gz \
    ./usr/share/doc/nelta/copyright ./usr/share/doc/nelta/changelog.gz; do
    check "nelta: holds $path" has "$files" "^${path//./\\.}$"
done
check "nelta: install kind deb" test "$(cat "$root/usr/share/nelta/install-kind")" = deb
entry="$(cat "$root/usr/share/applications/nelta.desktop")"
check "nelta: the menu entry starts /usr/bin/nelta with the link" has "$entry" "^Exec=/usr/bin/nelta %u$"
check "nelta: the menu entry handles nelta:// links" has "$entry" "^MimeType=x-scheme-handler/nelta;$"
# A PNG's IHDR holds its width and height as 32-bit big-endian numbers at offset 16.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }'; }
for size in 16 48 256; do
    check "nelta: the ${size}x${size} icon is that size" \
        test "$(png_size "$root/usr/share/icons/hicolor/${size}x${size}/apps/nelta.png")" = "${size}x${size}"
done

# --- nelta-server ---
check "nelta-server: package name and version" has "$(field "$server" Package) $(field "$server" Version)" "^nelta-server $version$"
check "nelta-server: depends on the libraries it links (shlibdeps)" has "$(field "$server" Depends)" "libespeak-ng1 .*libmp3lame0|libmp3lame0 .*libespeak-ng1"
files="$(contents "$server")"
for path in ./usr/bin/nelta-server ./usr/lib/systemd/system/nelta-server.service \
    ./usr/share/man/man1/nelta-server.1.gz ./usr/share/doc/nelta-server/copyright; do
    check "nelta-server: holds $path" has "$files" "^${path//./\\.}$"
done
check "nelta-server: ships no enablement link" lacks "$files" "^\./etc/"
unit="$(cat "$root/usr/lib/systemd/system/nelta-server.service")"
check "nelta-server: the unit runs the service with its own state folder" \
    has "$unit" "^ExecStart=/usr/bin/nelta-server .*--data-dir /var/lib/nelta-server"
check "nelta-server: the unit's user exists only while it runs" has "$unit" "^DynamicUser=yes$"
check "nelta-server: the unit's state folder is made by systemd" has "$unit" "^StateDirectory=nelta-server$"

# --- both ---
for deb in "$program" "$server"; do
    name="$(basename "$deb")"
    control="$(mktemp -d)"
    dpkg-deb -e "$deb" "$control"
    scripts="$(ls "$control" | grep -E '^(preinst|postinst|prerm|postrm)$' || true)"
    check "$name: no maintainer script enables or starts anything" \
        bash -c '! grep -qsE "systemctl|deb-systemd|invoke-rc.d" "$1"/{preinst,postinst,prerm,postrm}' _ "$control"
    [[ -z "$scripts" ]] || echo "     maintainer scripts: $scripts"
    rm -rf -- "$control"
done
for binary in usr/bin/nelta usr/bin/nelta-server; do
    sections="$(readelf -S --wide "$root/$binary")"
    check "$binary is stripped (no symbol table, no debug information)" lacks "$sections" "\.symtab|\.debug_"
done

# lintian prints every tag; errors fail the check, warnings are listed for the record.
lintian_out="$(lintian --fail-on error --tag-display-limit 0 "$program" "$server" 2>&1)"
lintian_status=$?
echo "$lintian_out" | sed 's/^/     lintian: /'
check "lintian reports no errors on either package" test "$lintian_status" -eq 0

echo "packages: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
