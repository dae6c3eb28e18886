# Throughput and p99 latency against connections, one line per server.
# gnuplot -e "data='plot.dat'; output='throughput-p99.png'" plot.gp
set terminal pngcairo size 1200,500 font ",10"
set output output
set multiplot layout 1,2
set logscale xy
set grid
set key top left
set xlabel "connections"

set title "Throughput"
set ylabel "requests per second"
plot for [i=0:4] data index i using 1:2 with linespoints title columnheader(1)

set title "99th percentile latency"
set ylabel "ms"
plot for [i=0:4] data index i using 1:3 with linespoints title columnheader(1)
unset multiplot
