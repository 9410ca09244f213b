#!/usr/bin/env bash
# Builds vurodoze, installing only what the build needs (scripts/packages/
# build.txt), and runs it on an example: protects "hello" and opens the blob
# again. The executable stays in build/release; `cmake --install
# build/release`, as root, puts it and its man page under /usr/local, and
# the build's uninstall target takes them away.
source "$(dirname "$0")/common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build
build="$VURODOZE_ROOT/build/release"
build_quietly release -- vurodoze vurodoze_man_page
vurodoze="$build/cli/vurodoze"

# The text is the secret's Base64, never the secret itself.
echo "\$ vurodoze -e \"\$(printf %s hello | base64 -w0)\""
protected=$("$vurodoze" -e "$(printf %s hello | base64 -w0)")
printf '%s\n' "$protected"
blob=$(sed -n 's/^Data: //p' <<<"$protected")

echo "\$ vurodoze -d <blob>"
"$vurodoze" -d "$blob"

echo
echo "The executable is $vurodoze."
echo "Install it and its man page under /usr/local (as root): cmake --install ${build#"$PWD"/}"
echo "and take them away again: cmake --build ${build#"$PWD"/} --target uninstall"
