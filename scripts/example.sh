#!/usr/bin/env bash
# Builds vurodoze (installing what is missing) and runs it on an example:
# protects "hello" and opens the blob again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build/release" -j 2 --target vurodoze >/dev/null
vurodoze="$root/build/release/cli/vurodoze"

echo "\$ vurodoze -e \"\$(printf hello | base64)\""
protected=$("$vurodoze" -e "$(printf hello | base64)")
printf '%s\n' "$protected"
blob=$(printf '%s\n' "$protected" | sed -n 's/^Data: //p')

echo "\$ vurodoze -d <blob>"
"$vurodoze" -d "$blob"
