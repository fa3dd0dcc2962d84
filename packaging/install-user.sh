#!/usr/bin/env bash
# Installs Nelta for one user, without root, from the user-level tarball
# nelta-<V>-linux-x86_64.tar.gz (one top folder nelta-<V>/ holding bin/nelta and share/...).
#
#   install-user.sh TARBALL [--prefix DIR]      install version V and make it the current one
#   install-user.sh --rollback [--prefix DIR]   go back to the version that was current before
#
# Under PREFIX (default ~/.local):
#   lib/nelta/versions/<V>/   one folder per kept version: the tarball's folder, unchanged
#   lib/nelta/current         relative link to versions/<V>, switched by renaming current.new over it
#   lib/nelta/previous        the version that was current before the last switch (for --rollback)
#   bin/nelta                 link to lib/nelta/current/bin/nelta
#   share/applications/nelta.desktop   the menu entry and nelta:// handler, running bin/nelta
#   share/icons/hicolor/..., share/man/man1/nelta.1   links into lib/nelta/current
# Whatever starts bin/nelta (the menu, links, the login item) therefore starts the current version.
#
# A version is unpacked into a temporary folder beside versions/<V> and renamed into place only
# once it is complete and checked, so an install that fails or is killed half way leaves the
# current version as it was. The new version and the one before it are kept; older ones go.
set -euo pipefail

readonly VERSION_PATTERN='^[0-9A-Za-z][0-9A-Za-z.+~-]*$'

die() {
    echo "install-user: $*" >&2
    exit 1
}

usage() {
    echo "usage: $0 TARBALL [--prefix DIR]" >&2
    echo "       $0 --rollback [--prefix DIR]" >&2
    exit 2
}

tarball=""
rollback=0
prefix="${HOME:+$HOME/.local}"
while [[ $# -gt 0 ]]; do
    case "$1" in
        --prefix) [[ $# -ge 2 ]] || usage; prefix="$2"; shift 2 ;;
        --rollback) rollback=1; shift ;;
        -h | --help) usage ;;
        -*) echo "install-user: unknown option $1" >&2; usage ;;
        *) [[ -z "$tarball" ]] || usage; tarball="$1"; shift ;;
    esac
done
[[ -n "$prefix" ]] || die "no --prefix and no HOME"
if [[ $rollback -eq 1 && -n "$tarball" ]] || [[ $rollback -eq 0 && -z "$tarball" ]]; then usage; fi
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd -P)"
root="$prefix/lib/nelta"
versions="$root/versions"

# Points `link` at `target` with one rename(2): readers see the old link or the new, never none.
switch_link() {
    local target="$1" link="$2"
    rm -f "$link.new"
    ln -s "$target" "$link.new"
    mv -T "$link.new" "$link"
}

# Replaces a file's content with one rename(2).
write_atomically() {
    local path="$1" content="$2"
    printf '%s' "$content" >"$path.new"
    mv -T "$path.new" "$path"
}

# The version `current` points at, or nothing.
current_version() {
    local target
    target="$(readlink "$root/current" 2>/dev/null)" || return 0
    [[ "$target" == versions/* ]] && echo "${target#versions/}"
}

# A path quoted for a desktop entry's Exec key, as the program quotes its own registration: in
# double quotes with ", `, $ and \ escaped and % doubled, then every \ escaped once more for the
# entry's string syntax.
desktop_exec_quote() {
    local s="$1" out="" c i
    for ((i = 0; i < ${#s}; i++)); do
        c="${s:i:1}"
        case "$c" in
            '"' | '`' | '$' | '\') out+="\\$c" ;;
            '%') out+="%%" ;;
            *) out+="$c" ;;
        esac
    done
    out="\"$out\""
    printf '%s' "${out//\\/\\\\}"
}

# The user's entry points into the current version: bin/nelta, the desktop entry (its Exec
# rewritten to bin/nelta), the icons and the man page.
link_user_entries() {
    local current="$root/current" launcher="$prefix/bin/nelta"
    mkdir -p "$prefix/bin" "$prefix/share/applications"
    if [[ -e "$launcher" && ! -L "$launcher" ]]; then
        die "$launcher exists and is not a link: move it away and install again"
    fi
    switch_link "$current/bin/nelta" "$launcher"

    local entry="" line
    while IFS= read -r line || [[ -n "$line" ]]; do
        if [[ "$line" == Exec=* ]]; then line="Exec=$(desktop_exec_quote "$launcher") %u"; fi
        entry+="$line"$'\n'
    done <"$current/share/applications/nelta.desktop"
    write_atomically "$prefix/share/applications/nelta.desktop" "$entry"

    local file relative
    while IFS= read -r -d '' file; do
        relative="${file#"$current/share/"}"
        mkdir -p "$prefix/share/$(dirname "$relative")"
        switch_link "$current/share/$relative" "$prefix/share/$relative"
    done < <(find "$current/share/icons" "$current/share/man" -type f -print0 2>/dev/null)

    # Desktops read the scheme handler from this cache; without the tool they scan the folder.
    if command -v update-desktop-database >/dev/null; then
        update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
    fi
    touch "$prefix/share/icons/hicolor" 2>/dev/null || true
}

# Checks the archive's entry list before anything is unpacked: every entry inside the one top
# folder nelta-<V>/, no absolute name, no "..", only files, folders and links, and no link
# (symbolic or hard) that points outside that folder. Prints V.
check_listing() {
    local archive="$1" names verbose top="" version
    names="$(tar -tzf "$archive")" || die "cannot read the tarball"
    verbose="$(tar -tvzf "$archive" --numeric-owner)" || die "cannot read the tarball"
    [[ -n "$names" ]] || die "the tarball is empty"
    local -a name_list verbose_list
    mapfile -t name_list <<<"$names"
    mapfile -t verbose_list <<<"$verbose"
    [[ ${#name_list[@]} -eq ${#verbose_list[@]} ]] || die "the tarball's listing is inconsistent"

    top="${name_list[0]%%/*}"
    version="${top#nelta-}"
    [[ "$top" == nelta-* && "$version" =~ $VERSION_PATTERN ]] ||
        die "the tarball's top folder must be nelta-<version>/, not '$top'"

    local i name line type rest target component resolved
    for i in "${!name_list[@]}"; do
        name="${name_list[i]}"
        line="${verbose_list[i]}"
        [[ "$name" != /* ]] || die "refusing the tarball: absolute path '$name'"
        IFS=/ read -r -a components <<<"${name%/}"
        for component in "${components[@]}"; do
            [[ -n "$component" && "$component" != "." && "$component" != ".." ]] ||
                die "refusing the tarball: '$name' leaves its folder"
        done
        [[ "${components[0]}" == "$top" ]] || die "refusing the tarball: '$name' is outside $top/"
        type="${line:0:1}"
        case "$type" in
            - | d) ;;
            l | h)
                # The listing line ends with the name, then " -> target" or " link to target".
                rest="${line#*" $name"}"
                if [[ "$type" == l ]]; then
                    target="${rest#" -> "}"
                    [[ "$target" != /* ]] || die "refusing the tarball: '$name' links to '$target'"
                    resolved="$(realpath -m -s "/$(dirname "$name")/$target")"
                else
                    target="${rest#" link to "}"
                    resolved="$(realpath -m -s "/$target")"
                fi
                [[ "$resolved" == "/$top" || "$resolved" == "/$top/"* ]] ||
                    die "refusing the tarball: '$name' links to '$target', outside $top/"
                ;;
            *) die "refusing the tarball: '$name' is not a file, folder or link" ;;
        esac
    done
    echo "$version"
}

# Checks the unpacked folder itself: every link resolves inside it (a chain of links that each
# look harmless could still lead out), and it holds the program of a user-level install.
check_unpacked() {
    local folder="$1" link resolved
    while IFS= read -r -d '' link; do
        resolved="$(realpath -m "$link")"
        [[ "$resolved" == "$folder" || "$resolved" == "$folder/"* ]] ||
            die "refusing the tarball: ${link#"$folder/"} leads outside its folder"
    done < <(find "$folder" -type l -print0)
    [[ -f "$folder/bin/nelta" && -x "$folder/bin/nelta" ]] || die "the tarball holds no bin/nelta"
    [[ "$(cat "$folder/share/nelta/install-kind" 2>/dev/null)" == "user" ]] ||
        die "the tarball is not a user-level install (share/nelta/install-kind)"
    [[ -f "$folder/share/applications/nelta.desktop" ]] ||
        die "the tarball holds no share/applications/nelta.desktop"
}

# Removes versions other than the current and the previous one, and what interrupted installs
# left behind.
prune() {
    local keep_current="$1" keep_previous="$2" folder name
    for folder in "$versions"/* "$versions"/.incoming-* "$versions"/.replaced-*; do
        [[ -e "$folder" || -L "$folder" ]] || continue
        name="$(basename "$folder")"
        [[ "$name" == "$keep_current" || "$name" == "$keep_previous" ]] && continue
        rm -rf -- "$folder"
    done
}

mkdir -p "$versions"
# One install or rollback at a time; the lock goes with the process, however it ends.
exec 9>"$root/.lock"
flock -n 9 || die "another install is running in $root"

if [[ $rollback -eq 1 ]]; then
    current="$(current_version)"
    [[ -n "$current" ]] || die "nothing is installed in $root"
    previous="$(cat "$root/previous" 2>/dev/null || true)"
    [[ -n "$previous" && "$previous" != "$current" ]] || die "there is no previous version to go back to"
    [[ "$previous" =~ $VERSION_PATTERN && -x "$versions/$previous/bin/nelta" ]] ||
        die "the previous version $previous is no longer installed"
    write_atomically "$root/previous" "$current"$'\n'
    switch_link "versions/$previous" "$root/current"
    link_user_entries
    echo "install-user: nelta $previous is current again (was $current)"
    exit 0
fi

[[ -e "$tarball" && ! -d "$tarball" ]] || die "no tarball at $tarball"
# Stale folders of a killed install would otherwise pile up; the lock says none is running.
rm -rf -- "$versions"/.incoming-*
incoming="$(mktemp -d "$versions/.incoming-XXXXXX")"
trap 'rm -rf -- "$incoming"' EXIT
# Checked and unpacked from a private copy, so the file cannot change between the two.
cp -- "$tarball" "$incoming/archive.tar.gz"
version="$(check_listing "$incoming/archive.tar.gz")"
mkdir "$incoming/unpacked"
tar -xzf "$incoming/archive.tar.gz" -C "$incoming/unpacked" --no-same-owner ||
    die "unpacking the tarball failed"
folder="$incoming/unpacked/nelta-$version"
check_unpacked "$folder"
chmod 755 "$folder"

current="$(current_version)"
previous="$(cat "$root/previous" 2>/dev/null || true)"
if [[ -e "$versions/$version" ]]; then
    # The same version again (a rebuild): the old copy steps aside for the new one. When it is the
    # current one, `current` dangles between these two renames.
    aside="$(mktemp -d "$versions/.replaced-XXXXXX")"
    mv -T "$versions/$version" "$aside/$version"
fi
mv -T "$folder" "$versions/$version"

if [[ -n "$current" && "$current" != "$version" ]]; then
    # Recorded first: if the switch below never happens, going back lands on the current version.
    previous="$current"
    write_atomically "$root/previous" "$previous"$'\n'
fi
switch_link "versions/$version" "$root/current"
link_user_entries
prune "$version" "$previous"
echo "install-user: nelta $version installed in $root${previous:+ (previous: $previous)}"
