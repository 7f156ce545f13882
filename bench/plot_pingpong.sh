#!/bin/sh
# Plots the ping-pong figures of results.json into a PNG: one-way time and
# bandwidth against size, the gateway's blocking and polling sets against
# raw MPI, for double arrays (raw data) and cells (serialised).
#   plot_pingpong.sh RESULTS_JSON OUTPUT_PNG
set -eu
results=$1 output=$2
if ! command -v gnuplot >/dev/null 2>&1; then
    echo "plot_pingpong.sh: gnuplot is not installed (Debian: gnuplot-nox); no plot" >&2
    exit 0
fi
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
# One line per figure: op method bytes usec gbps (results.json has one object a line).
sed -n 's/.*"op": "\(pingpong-[a-z]*\)", "method": "\([a-z]*\)", "labs": 2, "bytes": \([0-9]*\), "usec": \([0-9.e+-]*\), "gbps": \([0-9.e+-]*\).*/\1 \2 \3 \4 \5/p' \
    "$results" > "$data/all"
for op in double cell; do
    for method in raw blocking polling; do
        grep "^pingpong-$op $method " "$data/all" | sort -k3,3n > "$data/$op-$method" || true
    done
done
[ -s "$data/double-raw" ] || { echo "plot_pingpong.sh: no ping-pong figures in $results" >&2; exit 1; }
gnuplot <<PLOT
series = "double-raw double-blocking double-polling cell-blocking cell-polling"
titles = '"raw MPI" "double, blocking" "double, polling" "cell, blocking" "cell, polling"'
file(i) = sprintf("$data/%s", word(series, i))
set terminal png size 1200,480 font ",10"
set output "$output"
set multiplot layout 1,2 title "Ping-pong between 2 labs, one machine: the gateway against raw MPI (medians of interleaved rounds)"
set logscale x 2
set format x "%.0b%B"
set xlabel "bytes"
set key top left
set grid
set logscale y 10
set ylabel "one-way time (microseconds)"
plot for [i=1:words(series)] file(i) using 3:4 with linespoints title word(titles, i)
unset logscale y
set ylabel "bandwidth (GB/s)"
plot for [i=1:words(series)] file(i) using 3:5 with linespoints title word(titles, i)
unset multiplot
PLOT
echo "plot: $output"
