#!/usr/bin/env bash
# The cost of a locked store: whole runs of `vurodoze -e` and `-d` on a
# store whose key files are wrapped, with the store key in the keyring,
# beside the same runs on a store that was never locked. Prints the median
# wall and CPU times, and the locked/plain ratio: the median over many short
# rounds of each round's own ratio, so that load from other work on the
# machine, which drifts over a round's length, hits both sides of a ratio
# alike. The target is at most 1.1.
#
#   scripts/bench-locked.sh
#
# The locked store is made here without vurodoze-keys (no password, no PAM):
# a protectors file that holds only its header, which is all a run reads of
# it, and a store key of random bytes put into this account's persistent
# keyring with keyctl, and unlinked again at the end.
#
# Environment (all optional): BENCH_ROUNDS (default 20), BENCH_RUNS (default
# 50), BENCH_WARMUP (default 10), VURODOZE_BINARY (by default the bench
# preset's Release build in build/bench).
source "$(dirname "$0")/common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build bench locked
rounds=${BENCH_ROUNDS:-20}
runs=${BENCH_RUNS:-50}
warmup=${BENCH_WARMUP:-10}

work=$(mktemp -d)
key_serial=""
# keyctl links the persistent keyring into a keyring of the calling process
# to reach it; a fresh anonymous session keyring, private to that one
# command, serves here, as vurodoze's own process keyring serves it.
in_persistent_keyring() {
    keyctl session - sh -c "$1" sh "${@:2}"
}
cleanup() {
    # shellcheck disable=SC2016  # expanded by the inner shell
    [ -z "$key_serial" ] ||
        in_persistent_keyring 'keyctl unlink "$1" "$(keyctl get_persistent @s)"' "$key_serial" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -n "${VURODOZE_BINARY:-}" ]; then
    vurodoze=$VURODOZE_BINARY
else
    build_quietly bench -- vurodoze
    vurodoze="$VURODOZE_ROOT/build/bench/cli/vurodoze"
fi

head -c 32 /dev/urandom >"$work/secret"
secret=$(base64 -w0 <"$work/secret")

# The plain store: made by the first run, read by every timed one.
mkdir -m 700 "$work/plain" "$work/locked"
plain_blob=$(XDG_DATA_HOME="$work/plain" "$vurodoze" -e "$secret" | sed -n 's/^Data: //p')

# The locked store: "VZPR", version 1, the store-key id (protect/protectors.h).
store_key_id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -m 700 "$work/locked/vurodoze"
{ printf 'VZPR\001'; printf '%s' "$store_key_id" | xxd -r -p; } >"$work/locked/vurodoze/protectors"
chmod 600 "$work/locked/vurodoze/protectors"
# shellcheck disable=SC2016  # expanded by the inner shell
key_serial=$(head -c 32 /dev/urandom |
    in_persistent_keyring 'keyctl padd user "$1" "$(keyctl get_persistent @s)"' "vurodoze:store:$store_key_id" 2>/dev/null | tail -n 1)
locked_blob=$(XDG_DATA_HOME="$work/locked" "$vurodoze" -e "$secret" | sed -n 's/^Data: //p')
[ "$(stat -c %s "$work/locked/vurodoze/current")" = 109 ] ||
    { echo "bench-locked: the locked store's key is not wrapped" >&2; exit 1; }
for pair in "plain:$plain_blob" "locked:$locked_blob"; do
    [ "$(XDG_DATA_HOME="$work/${pair%%:*}" "$vurodoze" -d "${pair#*:}" | sed -n 's/^Data: //p')" = "$secret" ] ||
        { echo "bench-locked: the ${pair%%:*} store does not round-trip the secret" >&2; exit 1; }
done

for round in $(seq 1 "$rounds"); do
    hyperfine -N --style none --warmup "$warmup" --runs "$runs" \
        -n "plain -e" "env XDG_DATA_HOME=$work/plain $vurodoze -e $secret" \
        -n "locked -e" "env XDG_DATA_HOME=$work/locked $vurodoze -e $secret" \
        -n "plain -d" "env XDG_DATA_HOME=$work/plain $vurodoze -d $plain_blob" \
        -n "locked -d" "env XDG_DATA_HOME=$work/locked $vurodoze -d $locked_blob" \
        --export-csv "$work/round-$round.csv" >/dev/null 2>&1
done

echo "Locked-store benchmark: $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg), $rounds rounds of $runs runs (warm-up $warmup)"
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
awk -F, '
    FNR == 1 { round++; next }
    { k = ++count[$1]; wall[$1, k] = $4; cpu[$1, k] = $5 + $6; in_round[$1, round] = $4 }
    function median_of(table, name,    m, i, j, t, v) {
        m = count[name]
        for (i = 1; i <= m; i++) v[i] = table[name, i]
        for (i = 2; i <= m; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    END {
        printf "%-10s %9s %9s\n", "command", "wall ms", "CPU ms"
        split("plain -e,locked -e,plain -d,locked -d", names, ",")
        for (i = 1; i <= 4; i++) {
            w[names[i]] = median_of(wall, names[i]); c[names[i]] = median_of(cpu, names[i])
            printf "%-10s %9.3f %9.3f\n", names[i], w[names[i]] * 1000, c[names[i]] * 1000
        }
        for (i = 1; i <= 2; i++) {
            op = i == 1 ? "-e" : "-d"
            name = "ratio " op
            for (r = 1; r <= round; r++) {
                ratios[name, r] = in_round["locked " op, r] / in_round["plain " op, r]
            }
            count[name] = round
            ratio = median_of(ratios, name)
            printf "locked/plain %s: wall %.3f (median of the rounds), CPU %.3f  (target <= 1.1: %s)\n",
                   op, ratio, c["locked " op] / c["plain " op], ratio <= 1.1 ? "met" : "MISSED"
        }
    }
' "$work"/round-*.csv
