#!/usr/bin/python3
"""Draws a wave stream's reported render position against what the device
really played, from the trace the wave miniport test writes:

    TVQ7_POSITION_TRACE=pos.csv TVQ7_POSITION_SECONDS=60 \\
        build/default/audio_driver/wave_miniport/wave_miniport_test \\
        --gtest_filter='Models/PositionTest.*/0A12'
    scripts/plot_position.py pos.csv out.png

Top: both positions in stream frames against simulated time. Bottom: how far
the reported position is ahead of the playing point, in milliseconds.
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def load(path):
    times, reported, played, lead = [], [], [], []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            times.append(float(row["ms"]) / 1000.0)
            reported.append(int(row["reported_frames"]))
            played.append(int(row["played_frame"]))
            lead.append(float(row["lead_ms"]))
    return times, reported, played, lead


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: plot_position.py FILE.csv OUT.png\n")
        return 1
    try:
        times, reported, played, lead = load(argv[1])
    except (OSError, KeyError, ValueError) as e:
        sys.stderr.write("plot_position.py: cannot read %s: %s\n" % (argv[1], e))
        return 1
    if not times:
        sys.stderr.write("plot_position.py: %s holds no samples\n" % argv[1])
        return 1
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 7), sharex=True)
    top.plot(times, reported, color="tab:blue", linewidth=0.8, label="reported position")
    top.plot(times, played, color="tab:red", linewidth=0.8, label="device playing point")
    top.set_ylabel("stream frames")
    top.legend(loc="upper left")
    top.set_title("render position against the device's playing point")
    bottom.plot(times, lead, color="tab:green", linewidth=0.8)
    bottom.set_ylabel("reported ahead (ms)")
    bottom.set_xlabel("simulated time (s)")
    low, high = min(lead), max(lead)
    bottom.set_ylim(min(0.0, low - 2), high + 2)
    fig.tight_layout()
    try:
        fig.savefig(argv[2], dpi=100)
    except OSError as e:
        sys.stderr.write("plot_position.py: cannot write %s: %s\n" % (argv[2], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
