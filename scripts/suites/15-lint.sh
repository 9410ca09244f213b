#!/usr/bin/env bash
# clang-format (--dry-run --Werror) and clang-tidy, with the repository's
# .clang-format and .clang-tidy (tests/.clang-tidy leaves out the static
# analyser), over the product's and the tests' C++ in cli/, codec/,
# protect/, keys/, pam/, tests/ and bench/; shellcheck (.shellcheckrc) over
# every shell script. Any finding fails the suite. clang-tidy reads the compile
# commands of the lint preset, a clang build configured with the fuzz
# targets and the benchmark, so that every file is checked as it is built.
# A file that build does not compile (bench/floor.cpp, built by
# scripts/bench-process.sh; the Windows-only windows_*.cpp) is checked on
# its own as C++20, for the Windows target where it is Windows-only.
source "$(dirname "$0")/../common.sh"
root=$VURODOZE_ROOT
jobs=${VURODOZE_JOBS:-2}
build="$root/build/lint"
bash "$root/scripts/install-deps.sh" build test lint
cd "$root"

mapfile -t sources < <(git ls-files -- 'cli/*.cpp' 'cli/*.h' 'codec/*.cpp' 'codec/*.h' \
    'protect/*.cpp' 'protect/*.h' 'keys/*.cpp' 'keys/*.h' 'pam/*.cpp' 'pam/*.h' 'tests/*.cpp' \
    'tests/*.h' 'bench/*.cpp' 'bench/*.h')
echo "--- clang-format: ${#sources[@]} files"
format_status=0
clang-format-14 --dry-run --Werror "${sources[@]}" || format_status=1

mapfile -t scripts < <(git ls-files -- 'scripts/*.sh' 'tests/*.sh' .ci/run)
echo "--- shellcheck: ${#scripts[@]} scripts"
shell_status=0
shellcheck --external-sources --severity=warning "${scripts[@]}" || shell_status=1

echo "--- clang-tidy"
cmake --preset lint >/dev/null
compiled=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u)
units=()
on_their_own=()
for file in "${sources[@]}"; do
    case $file in *.h) continue ;; esac
    if grep -qxF "$root/$file" <<<"$compiled"; then
        units+=("$file")
    else
        on_their_own+=("$file")
    fi
done
echo "${#units[@]} files of the build, headers through them; on their own: ${on_their_own[*]:-none}"
tidy_status=0
log="$build/clang-tidy.log"
# Each file on its own, two at a time; headers are checked where they are
# included (HeaderFilterRegex). Only findings reach the log.
printf '%s\n' "${units[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy-14 -p "$build" --quiet --warnings-as-errors='*' \
        >"$log" 2>&1 || tidy_status=1
for file in "${on_their_own[@]}"; do
    target=()
    [[ $(basename "$file") == windows_*.cpp ]] && target=(--target=x86_64-w64-mingw32)
    clang-tidy-14 --quiet --warnings-as-errors='*' "$file" -- -std=c++20 "${target[@]}" \
        -I"$root" >>"$log" 2>&1 || tidy_status=1
done
grep -v -e '^[0-9]* warnings\{0,1\} generated\.$' -e '^Suppressed [0-9]* warnings' \
    -e '^Use -header-filter=' -e '^Use -system-headers' "$log" || true

verdict() { [ "$1" -eq 0 ] && echo clean || echo findings; }
if [ "$format_status" -ne 0 ] || [ "$shell_status" -ne 0 ] || [ "$tidy_status" -ne 0 ]; then
    echo "lint: findings above (clang-format: $(verdict "$format_status"), shellcheck: $(verdict "$shell_status"), clang-tidy: $(verdict "$tidy_status"))"
    exit 1
fi
echo "lint: clean (clang-format, shellcheck and clang-tidy)"
