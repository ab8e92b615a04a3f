#!/usr/bin/env bash
# Draws a CSV written by bench/compare.sh as an SVG bar chart: median wall time (top) and peak RSS
# (bottom) of each client, grouped by workload. An axis whose largest bar is more than 20 times its
# smallest is logarithmic.
#
#   bench/plot.sh [CSV [SVG]]
#
# CSV defaults to the newest bench/results/compare-*.csv, SVG to the CSV's path with .svg.
# Environment:
#   TITLE   the line above the charts [the CSV's date, the CPU model and the number of cores]
# Needs gnuplot (Debian: gnuplot-nox) and python3.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CSV=${1:-}
if [[ -z $CSV ]]; then
  # the names carry the date and time, so the last in glob order is the newest
  shopt -s nullglob
  runs=("$ROOT"/bench/results/compare-*.csv)
  ((${#runs[@]})) || { echo "plot.sh: no bench/results/compare-*.csv; run bench/compare.sh first" >&2; exit 2; }
  CSV=${runs[-1]}
fi
[[ -r $CSV ]] || { echo "plot.sh: cannot read $CSV" >&2; exit 2; }
SVG=${2:-${CSV%.csv}.svg}
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot is missing (apt-get install gnuplot-nox)" >&2; exit 2; }

if [[ -z ${TITLE:-} ]]; then
  cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1)
  TITLE="bench/compare.sh, $(date -u -r "$CSV" '+%Y-%m-%d'), ${cpu:-unknown CPU}, $(nproc) cores"
fi

WORK=$(mktemp -d)
trap 'rm -rf -- "$WORK"' EXIT

# One table per figure: a row per workload, a column per client ("-" where it has no figure), and the
# gnuplot settings that depend on the figures.
/usr/bin/python3 - "$CSV" "$WORK" <<'PY'
import csv, sys

rows = [r for r in csv.DictReader(open(sys.argv[1], newline="")) if r["status"] == "ok"]
if not rows:
    sys.exit("plot.sh: no measured rows in " + sys.argv[1])
workloads, clients = [], []
for r in rows:
    if r["label"] not in workloads:
        workloads.append(r["label"])
    if r["client"] not in clients:
        clients.append(r["client"])
q = lambda text: '"' + text.replace('"', "'") + '"'
settings = ["clients = %d" % len(clients), "many = %d" % (len(workloads) > 6)]
for column, name in (("wall_s", "time"), ("rss_mib", "rss")):
    value = {(r["label"], r["client"]): float(r[column]) for r in rows}
    with open("%s/%s.dat" % (sys.argv[2], name), "w") as out:
        out.write(" ".join(q(c) for c in ["workload"] + clients) + "\n")
        for w in workloads:
            out.write(" ".join([q(w)] + ["%g" % value[w, c] if (w, c) in value else "-" for c in clients]) + "\n")
    shown = [v for v in value.values() if v > 0]
    low, high = min(shown), max(shown)
    settings.append("%s_log = %d" % (name, high > 20 * low))
    settings.append("%s_low = %g" % (name, low / 2))
open(sys.argv[2] + "/settings.gp", "w").write("\n".join(settings) + "\n")
PY

gnuplot <<GP
load "$WORK/settings.gp"
set terminal svg size 1100,900 dynamic enhanced font "sans,12" background "white"
set output "$SVG"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key outside right top vertical noenhanced
set grid ytics
set xtics nomirror noenhanced
if (many) set xtics rotate by -25
set multiplot layout 2,1 title "$TITLE" noenhanced
set title "Wall time, median (lower is better)"
if (time_log) { set logscale y 10; set yrange [time_low:*]; set ylabel "seconds (log scale)" } else { unset logscale y; set yrange [0:*]; set ylabel "seconds" }
plot for [i=2:clients+1] "$WORK/time.dat" using i:xtic(1) title columnheader(i)
set title "Peak memory, RSS (lower is better)"
if (rss_log) { set logscale y 10; set yrange [rss_low:*]; set ylabel "MiB (log scale)" } else { unset logscale y; set yrange [0:*]; set ylabel "MiB" }
plot for [i=2:clients+1] "$WORK/rss.dat" using i:xtic(1) title columnheader(i)
unset multiplot
GP
echo "SVG: $SVG"
