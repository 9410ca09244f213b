#!/usr/bin/env bash
# On demand (it builds the product once per variant): the crash state
# checker must pass on the code as it is and fail on each variant, every
# fsync of protect/*.cpp removed in turn and two named reorderings, which the
# SIGKILL rounds (also run, and reported) may miss.
# Usage: [VURODOZE_JOBS=2] [VURODOZE_CRASH_ROUNDS=150] bash tests/crash/check_fsync_variants.sh [work-dir]
source "$(dirname "$0")/../../scripts/common.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d /tmp/vurodoze-fsync-variants-XXXXXX)}
jobs=${VURODOZE_JOBS:-2}
rounds=${VURODOZE_CRASH_ROUNDS:-150}
src=$work/src
pristine=$work/pristine
build=$work/build
mkdir -p "$work"
bash "$root/scripts/install-deps.sh" build test

# The working tree as it is, committed or not, without builds.
rm -rf "$src" "$pristine"
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null --no-recursion -T - -cf -) | tar -C "$src" -xf -
cp -a "$src" "$pristine"

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log"

changed=()
restore() {
    local file
    for file in "${changed[@]}"; do
        cp "$pristine/$file" "$src/$file"
    done
    changed=()
}

# Replaces the fsync or fdatasync call on one line with a call-free 0 that
# still reads its argument (no unused-variable warning).
remove_call_on_line() {
    local file=$1 line=$2
    perl -i -pe "if (\$. == $line) { s/\\bf(?:data)?sync(\\((?:[^()]++|(?1))*\\))/(static_cast<void>\$1, 0)/ or die \"no fsync call on $file:$line\\n\" }" "$src/$file"
    if cmp -s "$src/$file" "$pristine/$file"; then
        echo "$file:$line: nothing removed"
        return 1
    fi
}

# "Publish before flush": in the file that opens with O_TMPFILE, its one
# fsync moves after the linkat through /proc (and the errno it saves) that
# names the key. Without O_TMPFILE the file is closed by then, so the edit
# only removes the flush there. Fails, naming the edit, once the code no
# longer has this shape.
publish_before_flush() {
    local file
    file=$(cd "$src" && grep -l 'O_TMPFILE' protect/*.cpp | head -n 1)
    [ -n "$file" ] || { echo "no protect/*.cpp opens with O_TMPFILE"; return 1; }
    local sites
    sites=$(grep -nE '\bf(data)?sync\(' "$src/$file" | grep -vE '^[0-9]+:\s*//' | cut -d: -f1)
    [ "$(echo "$sites" | wc -w)" -eq 1 ] || { echo "$file: not one fsync call: $sites"; return 1; }
    changed+=("$file")
    remove_call_on_line "$file" "$sites" || return 1
    local links descriptor
    links=$(grep -c 'linkat(AT_FDCWD' "$src/$file" || true)
    [ "$links" -eq 1 ] || { echo "$file: not one linkat(AT_FDCWD, ...): $links"; return 1; }
    # The last argument of the snprintf that makes the /proc/self/fd path.
    descriptor=$(sed -n 's|.*"/proc/self/fd/%d", *\(.*\));.*|\1|p' "$src/$file")
    [ -n "$descriptor" ] || { echo "$file: no /proc/self/fd/%d path"; return 1; }
    # After the statement that starts on the linkat line, and after the
    # statement that saves its errno if one follows, so that the flush does
    # not change what the link answered.
    FLUSH="fsync($descriptor);" perl -i -ne '
        if ($after) {
            $after = 0;
            if (/\berrno\s*;\s*$/) { print; print "$indent$ENV{FLUSH}\n"; next }
            print "$indent$ENV{FLUSH}\n";
        }
        print;
        if (/^(\s*).*linkat\(AT_FDCWD/) { $in = 1; $indent = $1 }
        if ($in && /;\s*$/) { $in = 0; $after = 1 }' "$src/$file"
}

# "Mark before flush": the second link of `current`, which tells later runs
# that the flush is done, moves in front of sync_store_directories. Only
# runs side by side show it: one that starts between the two trusts the
# mark.
mark_before_flush() {
    local file
    file=$(cd "$src" && grep -l 'code = sync_store_directories(' protect/*.cpp | head -n 1)
    [ -n "$file" ] || { echo "no protect/*.cpp calls sync_store_directories"; return 1; }
    changed+=("$file")
    perl -0777 -i -pe 's/\n(\s*)code = (sync_store_directories\([^;]*\));\n\s*if \(code == 0\) \{\n\s*(\w+\([^;]*\);)\n\s*\}/\n$1$3\n$1code = $2;/ or die "$ARGV: no flush followed by a call guarded by it\n"' "$src/$file" || return 1
}

# Runs a named edit, shows what it changed, then builds and runs.
run_edited() {
    local name=$1 edit=$2
    restore
    if "$edit"; then
        (cd "$work" && diff -u "pristine/${changed[0]}" "src/${changed[0]}") | sed 's/^/    /' || true
        run_build "$name" FAILED
    else
        echo "the $name edit no longer applies: update it in $0"
        results+=("$name: EDIT DOES NOT APPLY")
        bad=1
    fi
}

results=()
bad=0

# Builds, then runs the checker and the crash rounds; one line of results.
run_build() {
    local name=$1 expect_checker=$2
    echo "=== $name"
    if ! cmake --build "$build" -j "$jobs" --target crash_tests hostile_tests \
        >"$work/build-$name.log" 2>&1; then
        echo "build failed: $work/build-$name.log"
        tail -n 20 "$work/build-$name.log"
        results+=("$name: BUILD FAILED")
        bad=1
        return
    fi
    local checker_log=$work/checker-$name.log rounds_log=$work/rounds-$name.log
    local checker=passed
    VURODOZE_BINARY="$build/cli/vurodoze" \
        "$build/tests/crash/crash_tests" --gtest_filter='CrashStates.*' >"$checker_log" 2>&1 ||
        checker=FAILED
    sed -n 's/^crash states, //p' "$checker_log" | sed 's/^/    /'
    local sigkill=passed
    VURODOZE_BINARY="$build/cli/vurodoze" VURODOZE_CRASH_ROUNDS=$rounds \
        "$build/tests/hostile/hostile_tests" --gtest_filter='CrashConsistency.*' >"$rounds_log" 2>&1 ||
        sigkill=FAILED
    grep -h '^crash consistency:' "$rounds_log" | sed 's/^/    /' || true
    echo "    checker $checker, SIGKILL rounds $sigkill"
    results+=("$name: checker $checker, SIGKILL rounds $sigkill")
    if [ "$checker" != "$expect_checker" ]; then
        bad=1
    fi
}

run_build "as-is" passed

# The call sites: fsync( or fdatasync( in protect/*.cpp outside comments.
mapfile -t sites < <(cd "$src" && grep -nE '\bf(data)?sync\(' protect/*.cpp |
    grep -vE '^[^:]+:[0-9]+:\s*//' | cut -d: -f1,2)
[ ${#sites[@]} -gt 0 ] || { echo "no fsync call found in protect/*.cpp"; exit 1; }
for site in "${sites[@]}"; do
    file=${site%%:*}
    line=${site##*:}
    restore
    echo "--- $file:$line: $(sed -n "${line}p" "$src/$file" | sed 's/^ *//')"
    changed+=("$file")
    remove_call_on_line "$file" "$line"
    run_build "no-fsync-$(basename "$file" .cpp)-$line" FAILED
done

run_edited publish-before-flush publish_before_flush
run_edited mark-before-flush mark_before_flush
restore

echo
echo "=== results (logs in $work)"
printf '%s\n' "${results[@]}"
if [ "$bad" -ne 0 ]; then
    echo "NOT as expected: the checker must pass as-is and fail on every variant"
    exit 1
fi
echo "as expected: the checker passes as-is and fails on every variant"
