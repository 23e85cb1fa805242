"""The parts of bench/run.py: system (processes, ports, /proc), config (placements and the
build), targets (the servers measured and the load generator), scenarios (the main
benchmark), scale (the scale and system-call benchmarks) and report (tables, chart and
results files)."""
