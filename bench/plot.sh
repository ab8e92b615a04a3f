#!/usr/bin/env bash
# Draws a CSV written by bench/compare.sh as an SVG bar chart: median wall time (top) and peak RSS
# (bottom) of each client, grouped by workload. An axis whose largest bar is more than 20 times its
# smallest is logarithmic. Where a client has no bar, a label says why: "failed" (it ran and failed) or
# "not run" (compare.sh does not run that client in that workload). Below the charts, notes say what N
# is, what each client stands for, the server and the clients' versions, from the run's .info file
# (compare.sh writes it beside the CSV; without it, only what the CSV itself tells).
#
#   bench/plot.sh [CSV [SVG]]
#
# CSV defaults to the newest bench/results/compare-*.csv, SVG to the CSV's path with .svg.
# Environment:
#   TITLE   the line above the charts [the CSV's date, the CPU model and the number of cores]
#   INFO    the run's notes ["key: value" lines; default: the CSV's path with .info]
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
INFO=${INFO:-${CSV%.csv}.info}
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot is missing (apt-get install gnuplot-nox)" >&2; exit 2; }

# A value of the run's .info file, if it has one.
info() { if [[ -r $INFO ]]; then sed -n "s/^$1: *//p" "$INFO" | head -n 1; fi; }
if [[ -z ${TITLE:-} ]]; then
  run_date=$(info date)
  machine=$(info machine)
  if [[ -z $machine ]]; then
    cpu=$(sed -n 's/^model name[[:space:]]*: *//p' /proc/cpuinfo | head -n 1)
    machine="${cpu:-unknown CPU}, $(nproc) cores"
  fi
  TITLE="bench/compare.sh, ${run_date:-$(date -u -r "$CSV" '+%Y-%m-%d')}, $machine"
fi

WORK=$(mktemp -d)
trap 'rm -rf -- "$WORK"' EXIT

# One table per figure: a row per workload, a column per client ("-" where it has no figure), the labels
# of missing bars, the notes below the charts, and the gnuplot settings that depend on the figures.
/usr/bin/python3 "$ROOT/bench/chart_table.py" "$CSV" "$INFO" "$WORK"
read -r HEIGHT <"$WORK/height"

gnuplot <<GP
load "$WORK/settings.gp"
set terminal svg size 1100,$HEIGHT dynamic enhanced font "sans,12" background "white"
set output "$SVG"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key outside right top vertical noenhanced
set grid ytics
set xtics nomirror noenhanced
if (many) set xtics rotate by -25
# The two charts share what is left above the notes; the title takes the top 4%.
set multiplot title "$TITLE" noenhanced
set size 1, (0.96 - band) / 2
load "$WORK/notes.gp"
set origin 0, band + (0.96 - band) / 2
set title "Wall time, median (lower is better)"
if (time_log) { set logscale y 10; set yrange [time_low:*]; set ylabel "seconds (log scale)" } else { unset logscale y; set yrange [0:*]; set ylabel "seconds" }
load "$WORK/time-labels.gp"
plot for [i=2:clients+1] "$WORK/time.dat" using i:xtic(1) title columnheader(i)
unset label
set title "Peak memory, RSS (lower is better)"
if (rss_log) { set logscale y 10; set yrange [rss_low:*]; set ylabel "MiB (log scale)" } else { unset logscale y; set yrange [0:*]; set ylabel "MiB" }
set origin 0, band
load "$WORK/rss-labels.gp"
plot for [i=2:clients+1] "$WORK/rss.dat" using i:xtic(1) title columnheader(i)
unset multiplot
GP
echo "SVG: $SVG"
