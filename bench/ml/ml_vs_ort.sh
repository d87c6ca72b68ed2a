#!/usr/bin/env bash
# This runtime beside ONNX Runtime in one run, on the same graph files with the same
# inputs: a conformer block in two forms (bench/ml's and PyTorch's export; float and
# int8, 1 and 8 threads), a transducer decode
# step, a decoder step with a 200-position cache and the Silero VAD window.
#
#   ORT_NODE_MODULES=/tmp/voxl-ort/node_modules bench/ml/ml_vs_ort.sh [build/bench] [/tmp/ml-graphs]
#
# onnxruntime-node is installed outside the repository (`npm install --ignore-scripts
# onnxruntime-node` in some folder; ORT_NODE_MODULES is its node_modules). The build is
# a Release build with -DVOXL_BUILD_BENCHMARKS=ON and the targets ml_benchmark_graphs
# and ml_vs_ort_benchmark; VOXL_CACHE_DIR names the folder whose models/ holds
# silero_vad_v5.onnx (without it the Silero case is left out).
#
# What it does:
#   1. writes the graphs and their inputs into the graphs folder (ml_benchmark_graphs,
#      fixed seeds; README.txt there describes them), unless graphs.txt is already there
#      (REGENERATE=1 writes them again);
#   2. runs every graph once in both and prints the largest absolute difference of
#      their outputs (so that both do the same work);
#   3. times every case REPS times (default 5), this runtime and ONNX Runtime one after
#      the other in each repetition (which goes first alternates), so that the
#      machine's noise reaches both; one-thread cases pinned to core CORE (default 2)
#      with taskset, eight-thread cases with OMP_WAIT_POLICY unset (the OpenMP default,
#      what a user gets), =passive and =active;
#      each timing runs for MIN_TIME seconds (default 1) in a fresh process;
#   4. prints per case the medians, the ratio (this runtime / ONNX Runtime, below 1 is
#      faster), the goal and whether it is met, the median and 90th percentile of single
#      calls on both sides, and the int8 block against our float block; writes ONNX
#      Runtime's medians to <graphs folder>/ort-times.txt.
# ONLY="conformer_f32 decoder_step" times only those graphs (and leaves ort-times.txt
# alone). ONEDNN_VERBOSE=1 in the environment also lists, per graph, the oneDNN primitives one
# prediction executes (kind and implementation). Benchmarks run as on a user's machine:
# the OpenBLAS overrides of this workplace's environment are dropped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build/bench}"
graphs="${2:-/tmp/ml-graphs}"
reps="${REPS:-5}"
core="${CORE:-2}"
min_time="${MIN_TIME:-1}"
export NODE_PATH="${ORT_NODE_MODULES:?set ORT_NODE_MODULES to the node_modules holding onnxruntime-node}"
cases_js="$here/bench/ml/ort_cases.js"
silero="${VOXL_CACHE_DIR:-$here/.cache}/models/silero_vad_v5.onnx"
unset OPENBLAS_CORETYPE OPENBLAS_L2_SIZE
verbose="${ONEDNN_VERBOSE:-}"
unset ONEDNN_VERBOSE DNNL_VERBOSE

if [[ ! -f "$graphs/graphs.txt" || "${REGENERATE:-0}" == 1 ]]; then
  "$build/bin/ml_benchmark_graphs" "$graphs" "$silero"
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

echo "== $(date -u '+%Y-%m-%d %H:%M UTC') on $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "OpenBLAS kernel: $(OPENBLAS_VERBOSE=2 "$build/bin/ml_vs_ort_benchmark" --graphs="$graphs" --benchmark_filter=NONE 2>&1 | awk '/^Core:/ {print $2}')"
echo "ONNX Runtime: onnxruntime-node $(node -p "require('onnxruntime-node/package.json').version"), graphOptimizationLevel all, interOp 1"
echo "OMP_WAIT_POLICY in effect for one-thread cases: ${OMP_WAIT_POLICY:-unset, the OpenMP default}; eight-thread cases run with it unset (default), passive and active"
echo "  (this runtime starts no OpenMP team: oneDNN runs single-threaded on the model's own pool; ONNX Runtime has its own thread pool, spinning by default)"
for isa in ONEDNN_MAX_CPU_ISA VOXL_MAX_CPU_ISA; do [[ -n "${!isa:-}" ]] && echo "$isa=${!isa}"; done
echo "repetitions: $reps of ${min_time}s each, medians below; one-thread cases on core $core"

echo
echo "== outputs: largest absolute difference, this runtime vs ONNX Runtime (largest |value|)"
"$build/bin/ml_vs_ort_benchmark" --graphs="$graphs" --dump_outputs="$scratch/ours" >/dev/null
node "$cases_js" check "$graphs" "$scratch/ours" | awk '
  { if (!($1 in diff) || $3 + 0 > diff[$1] + 0) diff[$1] = $3; if ($4 + 0 > big[$1] + 0) big[$1] = $4
    if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } if ($3 == "missing" || $3 == "size") bad[$1] = $0 }
  END { for (i = 1; i <= n; i++) { g = order[i]
    if (g in bad) printf "  %-16s %s\n", g, bad[g]; else printf "  %-16s %s  (%s)\n", g, diff[g], big[g] } }'

if [[ -n "$verbose" ]]; then
  echo
  echo "== oneDNN primitives executed by one prediction (count, kind, implementation)"
  for graph in $(awk '$1 == "graph" {print $2}' "$graphs/graphs.txt"); do
    echo "  $graph:"
    ONEDNN_VERBOSE=1 "$build/bin/ml_vs_ort_benchmark" --graphs="$graphs" --dump_outputs="$scratch/verbose" \
      --only="$graph" | awk -F, '$1 ~ /verbose/ && $2 == "exec" {print $4, $5}' | sort | uniq -c | sed 's/^/   /'
  done
fi

# The cases: graph, threads, wait policy (- for one thread, default for the policy unset).
cases=()
while read -r kind name _ threads; do
  [[ "$kind" == graph ]] || continue
  [[ -z "${ONLY:-}" || " $ONLY " == *" $name "* ]] || continue
  for t in ${threads//,/ }; do
    if [[ "$t" == 1 ]]; then cases+=("$name 1 -"); else cases+=("$name $t default" "$name $t passive" "$name $t active"); fi
  done
done <"$graphs/graphs.txt"

ours() {  # graph threads policy -> microseconds: mean, median and 90th percentile of one call
  local pin=() policy=()
  [[ "$2" == 1 ]] && pin=(taskset -c "$core")
  case "$3" in -) ;; default) policy=(-u OMP_WAIT_POLICY) ;; *) policy=(OMP_WAIT_POLICY="$3") ;; esac
  env "${policy[@]}" "${pin[@]}" "$build/bin/ml_vs_ort_benchmark" --graphs="$graphs" \
    --benchmark_filter="^$1/threads:$2/" --benchmark_min_time="$min_time" --benchmark_format=csv 2>/dev/null |
    awk -F, '$1 == "name" { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); col[$i] = i } }
      /threads:/ { print $3, $col["p50_us"], $col["p90_us"] }'
}
theirs() {
  local pin=() policy=()
  [[ "$2" == 1 ]] && pin=(taskset -c "$core")
  case "$3" in -) ;; default) policy=(-u OMP_WAIT_POLICY) ;; *) policy=(OMP_WAIT_POLICY="$3") ;; esac
  env "${policy[@]}" "${pin[@]}" node "$cases_js" time "$graphs" "$1" "$2" "$min_time"
}

times="$scratch/times"
for ((rep = 1; rep <= reps; rep++)); do
  for c in "${cases[@]}"; do
    read -r g t p <<<"$c"
    if ((rep % 2)); then
      a=$(ours "$g" "$t" "$p"); b=$(theirs "$g" "$t" "$p")
    else
      b=$(theirs "$g" "$t" "$p"); a=$(ours "$g" "$t" "$p")
    fi
    echo "$g $t $p $a $b" >>"$times"  # graph threads policy, then mean p50 p90 of each
  done
  echo "  repetition $rep of $reps done" >&2
done

echo
echo "== load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== times (us, median of $reps); ratio = this runtime / ONNX Runtime, per-repetition range in brackets"
awk -v reps="$reps" '
  function median(list,   v, n, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function goal(g, t) {
    if (g == "conformer_f32") return t == 1 ? 1.0 : 0.7
    if (g == "conformer_int8") return 1.0
    if (g == "conformer_export_f32") return 1.0
    if (g == "conformer_export_int8") return t == 1 ? 1.0 : 1.2
    if (g == "decoder_step") return 0.8
    if (g == "transducer_step") return 1.0
    if (g == "silero_vad") return 0.5
    return 0
  }
  { key = $1 " " $2 " " $3
    if (!(key in ours)) order[++n] = key
    ours[key] = ours[key] " " $4; theirs[key] = theirs[key] " " $7
    ours50[key] = ours50[key] " " $5; ours90[key] = ours90[key] " " $6
    theirs50[key] = theirs50[key] " " $8; theirs90[key] = theirs90[key] " " $9
    r = $4 / $7; if (!(key in lo) || r < lo[key]) lo[key] = r; if (!(key in hi) || r > hi[key]) hi[key] = r }
  END {
    printf "%-21s %3s %-8s %10s %10s %6s %12s %5s %4s | %10s %10s %5s | %10s %10s %5s\n", "case", "thr", "policy", "ours",
      "ONNX RT", "ratio", "(range)", "goal", "met", "ours p50", "p90", "p90/", "ORT p50", "p90", "p90/"
    for (i = 1; i <= n; i++) {
      split(order[i], k, " ")
      a = median(ours[order[i]]); b = median(theirs[order[i]]); r = a / b; gl = goal(k[1], k[2])
      a50 = median(ours50[order[i]]); a90 = median(ours90[order[i]])
      b50 = median(theirs50[order[i]]); b90 = median(theirs90[order[i]])
      printf "%-21s %3s %-8s %10.1f %10.1f %6.2f %12s %5s %4s | %10.1f %10.1f %5.2f | %10.1f %10.1f %5.2f\n", k[1], k[2],
        k[3], a, b, r, sprintf("(%.2f-%.2f)", lo[order[i]], hi[order[i]]), (gl ? "<=" gl : ""),
        (gl ? (r <= gl ? "yes" : "NO") : ""), a50, a90, (a50 > 0 ? a90 / a50 : 0), b50, b90, (b50 > 0 ? b90 / b50 : 0)
      our[k[1] " " k[2] " " k[3]] = a
    }
    print "\n(ours and ONNX RT: mean us per call; p50, p90: median and 90th percentile of single calls, medians"
    print " over the repetitions; p90/ = p90 / p50, goal <= 1.3 for conformer_export_f32 at 8 threads)"
    for (i = 1; i <= n; i++) {
      split(order[i], k, " ")
      if (k[1] != "conformer_int8") continue
      f = our["conformer_f32 " k[2] " " k[3]]
      if (f == "") continue
      if (!shown++) print "\nint8 block vs our float block (speed-up = float time / int8 time; goal >= 3):"
      s = f / our[order[i]]
      printf "  %s thread(s) %-8s float %10.1f  int8 %10.1f  speed-up %5.2fx  %s\n", k[2], k[3], f, our[order[i]], s,
        (s >= 3 ? "met" : "NOT met")
    }
  }' "$times"

ort_times="$graphs/ort-times.txt"
[[ -z "${ONLY:-}" ]] || ort_times="$scratch/ort-times.txt"
{
  echo "# ONNX Runtime (onnxruntime-node $(node -p "require('onnxruntime-node/package.json').version"), graphOptimizationLevel all, interOp 1)"
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), median of $reps runs of ${min_time}s; one thread pinned to core $core"
  echo "# graph threads OMP_WAIT_POLICY microseconds"
  awk '{ key = $1 " " $2 " " $3; if (!(key in v)) order[++n] = key; v[key] = v[key] " " $7 }
    END { for (i = 1; i <= n; i++) { m = split(v[order[i]], x, " ")
      for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (x[b] + 0 < x[a] + 0) { t = x[a]; x[a] = x[b]; x[b] = t }
      printf "%s %.1f\n", order[i], m % 2 ? x[(m + 1) / 2] : (x[m / 2] + x[m / 2 + 1]) / 2 } }' "$times"
} >"$ort_times"
if [[ -z "${ONLY:-}" ]]; then
  echo
  echo "ONNX Runtime's medians written to $ort_times"
fi
