#!/usr/bin/env bash
# Whole-process benchmark: one run of `vurodoze -e` and `-d` on a 32-byte
# secret, beside the tools people would use instead (age with a key file,
# systemd-creds with the host key, openssl enc with a password file) and
# beside the floor, a static program that prints one line. Prints medians,
# each command's ratio to the floor, vurodoze's speed-up over each peer and
# the peak memory of a run.
#
#   scripts/bench-process.sh
#
# Environment (all optional):
#   BENCH_ROUNDS   hyperfine passes over all commands (default 5); a ratio is
#                  the median over the rounds, so that a burst of load from
#                  other work on the machine hits every command alike
#   BENCH_RUNS     timed runs per command and round (default 200)
#   BENCH_WARMUP   untimed runs per command and round (default 30)
#   BENCH_OUT      a directory to keep hyperfine's CSV files in
#   VURODOZE_BINARY  the executable to time; by default the script builds
#                  one in build/bench (the bench preset)
source "$(dirname "$0")/common.sh"
bash "$VURODOZE_ROOT/scripts/install-deps.sh" build bench
root=$VURODOZE_ROOT
rounds=${BENCH_ROUNDS:-5}
runs=${BENCH_RUNS:-200}
warmup=${BENCH_WARMUP:-30}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "${VURODOZE_BINARY:-}" ]; then
    vurodoze=$VURODOZE_BINARY
else
    build_quietly bench -- vurodoze
    vurodoze="$root/build/bench/cli/vurodoze"
fi
c++ -O2 -static -o "$work/floor" "$root/bench/floor.cpp"

# The key store of a user who has run the tool before: the first run below
# makes the key, and every timed run reads it.
export XDG_DATA_HOME="$work/data"
mkdir -m 700 "$XDG_DATA_HOME"

head -c 32 /dev/urandom >"$work/secret"
secret=$(base64 -w0 <"$work/secret")
blob=$("$vurodoze" -e "$secret" | sed -n 's/^Data: //p')
[ "$("$vurodoze" -d "$blob" | sed -n 's/^Data: //p')" = "$secret" ] ||
    { echo "bench-process: vurodoze does not round-trip the secret" >&2; exit 1; }

age-keygen -o "$work/age.key" 2>/dev/null
recipient=$(age-keygen -y "$work/age.key")
age -e -r "$recipient" -o "$work/secret.age" "$work/secret"
age -d -i "$work/age.key" -o "$work/secret.age.out" "$work/secret.age"
cmp -s "$work/secret.age.out" "$work/secret" ||
    { echo "bench-process: age does not round-trip the secret" >&2; exit 1; }

head -c 24 /dev/urandom | base64 >"$work/password"
openssl_args="-aes-256-cbc -pbkdf2 -pass file:$work/password"
# shellcheck disable=SC2086  # the arguments are words on purpose
openssl enc -e $openssl_args -in "$work/secret" -out "$work/secret.enc"
# shellcheck disable=SC2086
openssl enc -d $openssl_args -in "$work/secret.enc" -out "$work/secret.enc.out"
cmp -s "$work/secret.enc.out" "$work/secret" ||
    { echo "bench-process: openssl enc does not round-trip the secret" >&2; exit 1; }

names=(floor "vurodoze -e" "vurodoze -d" "age -e" "age -d")
commands=("$work/floor" "$vurodoze -e $secret" "$vurodoze -d $blob"
          "age -e -r $recipient $work/secret" "age -d -i $work/age.key $work/secret.age")

# systemd-creds needs the host key (/var/lib/systemd/credential.secret, made
# on first use, which takes root) and a systemd new enough for --with-key.
creds_note=""
if ! command -v systemd-creds >/dev/null; then
    creds_note="systemd-creds skipped: not installed"
elif ! systemd-creds encrypt --with-key=host "$work/secret" "$work/secret.cred" 2>"$work/creds.err" ||
     ! systemd-creds decrypt "$work/secret.cred" "$work/secret.cred.out" 2>>"$work/creds.err" ||
     ! cmp -s "$work/secret.cred.out" "$work/secret"; then
    creds_note="systemd-creds skipped: $(grep -m 1 -v 'not located on encrypted media' "$work/creds.err" || true)"
else
    names+=("systemd-creds encrypt" "systemd-creds decrypt")
    commands+=("systemd-creds encrypt --with-key=host $work/secret -"
               "systemd-creds decrypt $work/secret.cred -")
fi

names+=("openssl enc -e" "openssl enc -d")
commands+=("openssl enc -e $openssl_args -in $work/secret"
           "openssl enc -d $openssl_args -in $work/secret.enc")

hyperfine_args=(-N --style none --warmup "$warmup" --runs "$runs")
for i in "${!names[@]}"; do
    hyperfine_args+=(-n "${names[$i]}" "${commands[$i]}")
done
for round in $(seq 1 "$rounds"); do
    hyperfine "${hyperfine_args[@]}" --export-csv "$work/round-$round.csv" >/dev/null 2>&1
done
if [ -n "${BENCH_OUT:-}" ]; then
    mkdir -p "$BENCH_OUT" && cp "$work"/round-*.csv "$BENCH_OUT"/
fi

# Peak resident memory of a run, the largest of five.
peak_kib() {
    local most=0 kib
    for _ in 1 2 3 4 5; do
        # shellcheck disable=SC2086
        kib=$(/usr/bin/time -v $1 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p')
        [ "$kib" -gt "$most" ] && most=$kib
    done
    echo "$most"
}
for i in "${!names[@]}"; do
    printf '%s\t%s\n' "${names[$i]}" "$(peak_kib "${commands[$i]}")"
done >"$work/memory.tsv"

echo "Whole-process benchmark: $(nproc) cores, load average $(cut -d" " -f1-3 /proc/loadavg), $(hyperfine --version), $rounds rounds of $runs runs (warm-up $warmup)"
echo "vurodoze: $vurodoze, $(readelf -d "$vurodoze" 2>/dev/null | grep -c "(NEEDED)" || true) shared libraries needed"
[ -z "$creds_note" ] || echo "$creds_note"
echo
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
# Wall time is what a script waits for; CPU time (user + system, the mean
# of a round) is what the run itself costs, and a busy machine moves it less.
awk -F'\t' -v memory_file="$work/memory.tsv" '
    FILENAME == memory_file { memory[$1] = $2; next }
    FNR == 1 { round++; next }
    {
        split($0, f, ",")
        name = f[1]
        if (!(name in count)) { order[++n] = name }
        k = ++count[name]
        wall[name, k] = f[4]
        cpu[name, k] = f[5] + f[6]
        by_round[name, round] = f[4]
    }
    function median_of(table, name,    m, i, j, t, v) {
        m = count[name]
        for (i = 1; i <= m; i++) v[i] = table[name, i]
        for (i = 2; i <= m; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    function spread(name,    r, q, low, high) {
        for (r = 1; r <= round; r++) {
            q = by_round[name, r] / by_round["floor", r]
            if (r == 1 || q < low) low = q
            if (r == 1 || q > high) high = q
        }
        return sprintf("%.2f-%.2f", low, high)
    }
    END {
        for (i = 1; i <= n; i++) {
            time[order[i]] = median_of(wall, order[i])
            cpu_time[order[i]] = median_of(cpu, order[i])
        }
        floor = time["floor"]
        cpu_floor = cpu_time["floor"]
        printf "%-24s %10s %8s %9s %8s %13s\n", "command", "wall ms", "x floor", "CPU ms", "x floor", "peak RSS KiB"
        for (i = 1; i <= n; i++) {
            name = order[i]
            printf "%-24s %10.3f %8.2f %9.3f %8.2f %13d\n", name, time[name] * 1000, time[name] / floor,
                   cpu_time[name] * 1000, cpu_time[name] / cpu_floor, memory[name]
        }
        printf "\nwall-time ratio to the floor, lowest and highest round: vurodoze -e %s, vurodoze -d %s\n",
               spread("vurodoze -e"), spread("vurodoze -d")
        printf "\nvurodoze speed-up over each peer (peer median wall time / vurodoze median wall time):\n"
        for (i = 1; i <= n; i++) {
            name = order[i]
            if (name == "floor" || name ~ /^vurodoze/) continue
            ours = name ~ /(-e|encrypt)$/ ? "vurodoze -e" : "vurodoze -d"
            printf "  %-9s vs %-22s %6.2fx\n", ours, name, time[name] / time[ours]
        }
        printf "\ntargets (on median wall time):\n"
        verdict("vurodoze -e <= 1.3x floor", time["vurodoze -e"] / floor <= 1.3)
        verdict("vurodoze -d <= 1.3x floor", time["vurodoze -d"] / floor <= 1.3)
        verdict("vurodoze -e >= 3x faster than age -e", time["age -e"] / time["vurodoze -e"] >= 3)
        verdict("vurodoze -d >= 3x faster than age -d", time["age -d"] / time["vurodoze -d"] >= 3)
        if ("systemd-creds encrypt" in time) {
            verdict("vurodoze -e >= 5x faster than systemd-creds encrypt",
                    time["systemd-creds encrypt"] / time["vurodoze -e"] >= 5)
            verdict("vurodoze -d >= 5x faster than systemd-creds decrypt",
                    time["systemd-creds decrypt"] / time["vurodoze -d"] >= 5)
        }
        verdict("vurodoze -e peak RSS < 4 MiB", memory["vurodoze -e"] < 4096)
        verdict("vurodoze -d peak RSS < 4 MiB", memory["vurodoze -d"] < 4096)
    }
    function verdict(what, met) { printf "  %-52s %s\n", what, met ? "met" : "MISSED" }
' "$work/memory.tsv" "$work"/round-*.csv
