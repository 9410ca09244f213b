#!/usr/bin/env bash
# Installs what a command needs, and nothing more:
#
#   bash scripts/install-deps.sh LIST...
#
# where each LIST names scripts/packages/LIST.txt (Debian packages, one a
# line; "#" starts a comment). Packages already installed are left alone, and
# with nothing missing it does nothing at all.
#
# As root it runs apt-get update once and installs the missing packages. A
# package named with an architecture (libsodium-dev:arm64) first adds that
# architecture to dpkg. As any other account it installs nothing: it names the
# missing packages and the one command to run as root, and fails. Everything
# it says goes to standard error, so that a script whose standard output is
# its result (package-deb.sh prints the package's path) can call it.
source "$(dirname "$0")/common.sh"

lists_dir=$(cd "$(dirname "$0")" && pwd)/packages
if [ $# -eq 0 ]; then
    echo "usage: bash scripts/install-deps.sh LIST..." >&2
    echo "lists: $(cd "$lists_dir" && ls -- *.txt | sed 's/\.txt$//' | paste -sd ' ')" >&2
    exit 2
fi

wanted=()
for list in "$@"; do
    file="$lists_dir/$list.txt"
    if [ ! -f "$file" ]; then
        echo "install-deps.sh: no package list '$list' (looked for $file)" >&2
        exit 2
    fi
    while read -r line; do
        line=${line%%#*}
        for package in $line; do
            wanted+=("$package")
        done
    done <"$file"
done

# What dpkg has installed, by plain name for the native architecture (and
# for "all") and by name:architecture for every architecture.
native=$(dpkg --print-architecture)
declare -A installed=()
status_lines=$(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n')
while read -r package architecture state; do
    [ "$state" = installed ] || continue
    installed["$package:$architecture"]=1
    if [ "$architecture" = "$native" ] || [ "$architecture" = all ]; then
        installed["$package"]=1
    fi
done <<<"$status_lines"

missing=()
declare -A seen=()
for package in "${wanted[@]}"; do
    [ -z "${seen[$package]:-}" ] || continue
    seen["$package"]=1
    [ -n "${installed[$package]:-}" ] || missing+=("$package")
done
[ ${#missing[@]} -ne 0 ] || exit 0

# Architectures that dpkg must learn before apt can find the packages.
new_architectures=()
known_architectures=" $native $(dpkg --print-foreign-architectures | paste -sd ' ') "
for package in "${missing[@]}"; do
    case $package in
        *:*)
            architecture=${package##*:}
            case "$known_architectures ${new_architectures[*]} " in
                *" $architecture "*) ;;
                *) new_architectures+=("$architecture") ;;
            esac
            ;;
    esac
done

if [ "$(id -u)" -ne 0 ]; then
    command=""
    for architecture in "${new_architectures[@]}"; do
        command+="dpkg --add-architecture $architecture && "
    done
    command+="apt-get update && apt-get install --no-install-recommends ${missing[*]}"
    {
        echo "install-deps.sh: these Debian packages are missing: ${missing[*]}"
        echo "Only root can install them. Run, as root:"
        echo
        echo "    su -c '$command'"
        echo
        echo "then run this command again."
    } >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Wait for another apt or dpkg run to finish rather than fail at once.
apt_options=(-o DPkg::Lock::Timeout=600)
for architecture in "${new_architectures[@]}"; do
    echo "install-deps.sh: adding the $architecture architecture to dpkg" >&2
    dpkg --add-architecture "$architecture"
done
echo "install-deps.sh: installing ${missing[*]}" >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! apt-get "${apt_options[@]}" update -qq >"$log" 2>&1 ||
   ! apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps.sh: apt-get could not install ${missing[*]} (its output is above)" >&2
    exit 1
fi
