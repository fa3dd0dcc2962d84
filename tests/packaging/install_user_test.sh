#!/usr/bin/env bash
# The user-level installer on small tarballs of the real layout whose bin/nelta is a script that
# prints its version: installing, a second version beside the first, going back, tarballs that
# try to write outside their folder, and installs that fail or are killed half way.
#
#   install_user_test.sh path/to/install-user.sh
set -uo pipefail

installer="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
# A prefix with a space and a percent sign: the desktop entry must quote it.
prefix="$work/home dir/100% local"
root="$prefix/lib/nelta"
passed=0
failed=0

pass() { passed=$((passed + 1)); echo "ok   $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
check() {
    local what="$1"
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
equals() { [[ "$1" == "$2" ]] || { echo "     expected '$2', got '$1'"; return 1; }; }

# A version folder as the real tarball has it, with `marker` in its program's output.
lay_version() {
    local folder="$1" version="$2" marker="${3:-}"
    mkdir -p "$folder/bin" "$folder/share/nelta" "$folder/share/applications" \
        "$folder/share/icons/hicolor/48x48/apps" "$folder/share/man/man1"
    printf '#!/bin/sh\necho "nelta %s%s"\n' "$version" "$marker" >"$folder/bin/nelta"
    chmod 755 "$folder/bin/nelta"
    echo user >"$folder/share/nelta/install-kind"
    printf '[Desktop Entry]\nType=Application\nName=Nelta\nExec=nelta %%u\nIcon=nelta\nMimeType=x-scheme-handler/nelta;\n' \
        >"$folder/share/applications/nelta.desktop"
    echo "icon $version" >"$folder/share/icons/hicolor/48x48/apps/nelta.png"
    echo ".TH NELTA 1" >"$folder/share/man/man1/nelta.1"
}

# nelta-<version>-linux-x86_64.tar.gz in $work, made with tar as the build makes it.
make_tarball() {
    local version="$1" marker="${2:-}" stage
    stage="$(mktemp -d)"
    lay_version "$stage/nelta-$version" "$version" "$marker"
    tar -C "$stage" --owner=0 --group=0 -czf "$work/nelta-$version-linux-x86_64.tar.gz" "nelta-$version"
    rm -rf -- "$stage"
    echo "$work/nelta-$version-linux-x86_64.tar.gz"
}

install() { "$installer" "$@" --prefix "$prefix" >"$work/out" 2>&1; }
current_link() { readlink "$root/current"; }
launched() { "$prefix/bin/nelta"; }
leftovers() { find "$root/versions" -mindepth 1 -maxdepth 1 -name '.*' | wc -l; }

# --- install, a second and a third version, going back ---
v1="$(make_tarball 0.1.0)"
check "first install succeeds" install "$v1"
check "current is a relative link to versions/0.1.0" equals "$(current_link)" "versions/0.1.0"
check "bin/nelta links to current's program" equals "$(readlink "$prefix/bin/nelta")" "$root/current/bin/nelta"
check "bin/nelta starts 0.1.0" equals "$(launched)" "nelta 0.1.0"
check "the menu entry runs bin/nelta, quoted for the entry" \
    equals "$(grep '^Exec=' "$prefix/share/applications/nelta.desktop")" \
    "Exec=\"$(sed 's/%/%%/g' <<<"$prefix")/bin/nelta\" %u"
check "the menu entry keeps the scheme handler" grep -qx 'MimeType=x-scheme-handler/nelta;' "$prefix/share/applications/nelta.desktop"
check "the icon links into current" equals "$(readlink "$prefix/share/icons/hicolor/48x48/apps/nelta.png")" \
    "$root/current/share/icons/hicolor/48x48/apps/nelta.png"
check "the man page links into current" test -f "$prefix/share/man/man1/nelta.1"
check "no previous version yet" test ! -e "$root/previous"
check "nothing left beside the versions" equals "$(leftovers)" 0

v2="$(make_tarball 0.2.0)"
check "second install succeeds" install "$v2"
check "current switched to 0.2.0" equals "$(current_link)" "versions/0.2.0"
check "bin/nelta starts 0.2.0" equals "$(launched)" "nelta 0.2.0"
check "the icon follows the switch" equals "$(cat "$prefix/share/icons/hicolor/48x48/apps/nelta.png")" "icon 0.2.0"
check "0.1.0 recorded as previous" equals "$(cat "$root/previous")" "0.1.0"
check "0.1.0 kept" test -x "$root/versions/0.1.0/bin/nelta"

v3="$(make_tarball 0.3.0)"
check "third install succeeds" install "$v3"
check "0.2.0 recorded as previous" equals "$(cat "$root/previous")" "0.2.0"
check "0.1.0, neither current nor previous, removed" test ! -e "$root/versions/0.1.0"

check "rollback succeeds" "$installer" --rollback --prefix "$prefix"
check "rollback made 0.2.0 current" equals "$(current_link)" "versions/0.2.0"
check "bin/nelta starts 0.2.0 after rollback" equals "$(launched)" "nelta 0.2.0"
check "the version rolled back from becomes previous" equals "$(cat "$root/previous")" "0.3.0"
check "a second rollback goes forward again" "$installer" --rollback --prefix "$prefix"
check "0.3.0 is current again" equals "$(launched)" "nelta 0.3.0"

rebuilt="$(make_tarball 0.3.0 " rebuilt")"
check "the current version installed again (a rebuild) succeeds" install "$rebuilt"
check "the rebuild is what starts" equals "$(launched)" "nelta 0.3.0 rebuilt"
check "previous untouched by the rebuild" equals "$(cat "$root/previous")" "0.2.0"
check "nothing left after the rebuild" equals "$(leftovers)" 0

check "rollback with nothing installed fails" bash -c '! "$1" --rollback --prefix "$2" 2>/dev/null' _ "$installer" "$work/empty"

# --- tarballs that would leave their folder, or are not ours: refused, nothing changes ---
outside="$work/outside"
mkdir -p "$outside"
hostile() {
    # python3 writes the entries exactly as given, which tar itself would not.
    python3 - "$work/hostile.tar.gz" "$outside" "$1" <<'EOF'
import io, sys, tarfile
path, outside, case = sys.argv[1:]
top = "nelta-9.9.9"
def entry(name, kind=tarfile.REGTYPE, data=b"x", link=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode = kind, link, 0o755
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, io.BytesIO(data) if kind == tarfile.REGTYPE else None
base = [entry(f"{top}/", tarfile.DIRTYPE), entry(f"{top}/bin/nelta", data=b"#!/bin/sh\necho evil\n"),
        entry(f"{top}/share/nelta/install-kind", data=b"user\n"),
        entry(f"{top}/share/applications/nelta.desktop", data=b"[Desktop Entry]\nExec=nelta\n")]
cases = {
    "absolute": [entry(f"{outside}/absolute")],
    "dotdot": [entry(f"{top}/../dotdot")],
    "absolute-link": [entry(f"{top}/lnk", tarfile.SYMTYPE, link=outside), entry(f"{top}/lnk/through-link")],
    "escaping-link": [entry(f"{top}/bin/up", tarfile.SYMTYPE, link="../../outside")],
    # Each link alone stays inside; followed, x is y/.. = the top folder's parent.
    "link-chain": [entry(f"{top}/sub/", tarfile.DIRTYPE), entry(f"{top}/sub/y", tarfile.SYMTYPE, link=".."),
                   entry(f"{top}/sub/x", tarfile.SYMTYPE, link="y/.."),
                   entry(f"{top}/sub/x/outside/chained")],
    # The same links alone: unpacked, x leads out of the folder.
    "link-chain-only": [entry(f"{top}/sub/", tarfile.DIRTYPE), entry(f"{top}/sub/y", tarfile.SYMTYPE, link=".."),
                        entry(f"{top}/sub/x", tarfile.SYMTYPE, link="y/..")],
    "hard-link-out": [entry(f"{top}/pw", tarfile.LNKTYPE, link="etc/passwd")],
    "two-tops": [entry("other/file")],
    "fifo": [entry(f"{top}/pipe", tarfile.FIFOTYPE)],
    "wrong-top": None,
    "not-user-kind": None,
}
with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as out:
    if case == "wrong-top":
        out.addfile(*entry("evil/bin/nelta"))
    elif case == "not-user-kind":
        for info, data in base:
            if info.name.endswith("install-kind"):
                info, data = entry(info.name, data=b"deb\n")
            out.addfile(info, data)
    else:
        for info, data in base + cases[case]:
            out.addfile(info, data)
EOF
}
for case in absolute dotdot absolute-link escaping-link link-chain link-chain-only hard-link-out two-tops fifo wrong-top not-user-kind; do
    hostile "$case"
    if install "$work/hostile.tar.gz"; then
        fail "hostile tarball ($case) refused: it was installed"
    else
        pass "hostile tarball ($case) refused: $(tail -n1 "$work/out")"
    fi
    check "  ($case) 0.3.0 still current" equals "$(launched)" "nelta 0.3.0 rebuilt"
    check "  ($case) nothing written outside" equals "$(find "$outside" -mindepth 1 | wc -l)" 0
    check "  ($case) no 9.9.9 folder, nothing left over" \
        equals "$(ls -A "$root/versions" | tr '\n' ' ')" "0.2.0 0.3.0 "
done

# --- installs that stop half way leave the current version as it was ---
# Unpacking fails midway: a file, then a folder of the same name.
python3 - "$work/broken.tar.gz" <<'EOF'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as out:
    for name, kind in [("nelta-4.0.0/", tarfile.DIRTYPE), ("nelta-4.0.0/bin", tarfile.REGTYPE),
                       ("nelta-4.0.0/bin/nelta", tarfile.REGTYPE)]:
        info = tarfile.TarInfo(name)
        info.type = kind
        out.addfile(info, io.BytesIO(b"") if kind == tarfile.REGTYPE else None)
EOF
check "an unpacking that fails half way is an error" bash -c '! "$1" "$2" --prefix "$3" 2>/dev/null' _ "$installer" "$work/broken.tar.gz" "$prefix"
check "  0.3.0 still current" equals "$(launched)" "nelta 0.3.0 rebuilt"
check "  no 4.0.0 folder, nothing left over" equals "$(ls -A "$root/versions" | tr '\n' ' ')" "0.2.0 0.3.0 "

head -c 300 "$(make_tarball 4.0.0)" >"$work/truncated.tar.gz"
check "a truncated tarball is an error" bash -c '! "$1" "$2" --prefix "$3" 2>/dev/null' _ "$installer" "$work/truncated.tar.gz" "$prefix"
check "  0.3.0 still current" equals "$(launched)" "nelta 0.3.0 rebuilt"

# Killed while the tarball is still arriving: the installer reads it from a pipe that has sent
# only part of it when the installer is killed.
v4="$(make_tarball 4.0.0)"
mkfifo "$work/arriving.tar.gz"
"$installer" "$work/arriving.tar.gz" --prefix "$prefix" >"$work/out" 2>&1 &
installer_pid=$!
exec 8>"$work/arriving.tar.gz"  # opens once the installer has begun reading
head -c 200 "$v4" >&8
kill -KILL "$installer_pid"
wait "$installer_pid" 2>/dev/null
exec 8>&-
# Its helpers hold the install lock until they end.
flock -w 30 "$root/.lock" true
check "after the kill, 0.3.0 still current" equals "$(current_link)" "versions/0.3.0"
check "after the kill, bin/nelta starts 0.3.0" equals "$(launched)" "nelta 0.3.0 rebuilt"
check "after the kill, no 4.0.0 folder" test ! -e "$root/versions/4.0.0"
check "the next install succeeds" install "$v4"
check "  and makes 4.0.0 current" equals "$(launched)" "nelta 4.0.0"
check "  and clears what the killed one left" equals "$(leftovers)" 0

echo "install-user: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
