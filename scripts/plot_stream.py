#!/usr/bin/python3
"""Draws a `tvq7sim stream --trace FILE.csv` run: the device's render FIFO fill
and the explicit feedback value in use (in parts per million off the nominal
value) against simulated time, so that drift being followed shows.

    scripts/plot_stream.py trace.csv out.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def load(path):
    times, fifo, ftimes, feedback = [], [], [], []
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row.get("direction") != "render":
                continue
            t = float(row["time_ms"]) / 1000.0
            times.append(t)
            fifo.append(int(row["fifo_frames"]))
            value = int(row["feedback"])
            nominal = int(row.get("nominal_feedback") or 0)
            if value and nominal:
                ftimes.append(t)
                feedback.append((value / nominal - 1.0) * 1e6)
    return times, fifo, ftimes, feedback


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: plot_stream.py FILE.csv OUT.png\n")
        return 1
    try:
        times, fifo, ftimes, feedback = load(argv[1])
    except (OSError, KeyError, ValueError) as e:
        sys.stderr.write("plot_stream.py: cannot read %s: %s\n" % (argv[1], e))
        return 1
    if not times:
        sys.stderr.write("plot_stream.py: %s holds no render transfers\n" % argv[1])
        return 1
    fig, ax = plt.subplots(figsize=(10, 5))
    ax.plot(times, fifo, color="tab:blue", linewidth=0.8, label="device FIFO (frames)")
    ax.set_xlabel("simulated time (s)")
    ax.set_ylabel("render FIFO fill (frames)", color="tab:blue")
    if feedback:
        ax2 = ax.twinx()
        ax2.plot(ftimes, feedback, color="tab:red", linewidth=0.8, label="feedback in use")
        ax2.set_ylabel("feedback in use, ppm from nominal", color="tab:red")
        low, high = min(feedback + [0.0]), max(feedback + [0.0])
        ax2.set_ylim(low - 100, high + 100)
    ax.set_title("render FIFO and feedback")
    fig.tight_layout()
    try:
        fig.savefig(argv[2], dpi=100)
    except OSError as e:
        sys.stderr.write("plot_stream.py: cannot write %s: %s\n" % (argv[2], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
