# Throughput and p99 latency against connections, one line per server.
# gnuplot -e "data='plot.dat'; output='throughput-p99.png'" plot.gp
set terminal pngcairo size 1200,500 font ",10"
set output output
set multiplot layout 1,2
set logscale xy
set grid
set xlabel "connections"

set title "Throughput"
set ylabel "requests per second"
# The /metrics lines run along the top: the key goes below them.
set key bottom right
plot for [i=0:5] data index i using 1:2 with linespoints title columnheader(1)

set title "99th percentile latency"
set key top left
set ylabel "ms"
plot for [i=0:5] data index i using 1:3 with linespoints title columnheader(1)
unset multiplot
