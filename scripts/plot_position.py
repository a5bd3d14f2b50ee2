#!/usr/bin/python3
"""Draws a `tvq7sim play --position-trace FILE.csv` run: the render position
the wave filter reported against the device's real playing point, and their
difference in milliseconds, against simulated time.

    scripts/plot_position.py trace.csv out.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 1
    t, reported, true, diff = [], [], [], []
    with open(argv[1], newline="") as f:
        for row in csv.DictReader(f):
            if not row.get("true_frames"):
                continue
            rate = float(row["rate"])
            seconds = float(row["time_ms"]) / 1000.0
            r, g = float(row["reported_frames"]), float(row["true_frames"])
            t.append(seconds)
            reported.append(r / rate)
            true.append(g / rate)
            diff.append((r - g) * 1000.0 / rate)
    if not t:
        print("plot_position.py: no rows with a true position in " + argv[1], file=sys.stderr)
        return 1
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(10, 7), sharex=True)
    top.plot(t, true, label="device playing point", linewidth=2)
    top.plot(t, reported, label="reported position", linewidth=1)
    top.set_ylabel("stream position (s)")
    top.legend(loc="upper left")
    bottom.plot(t, diff, linewidth=0.8)
    bottom.set_ylabel("reported - true (ms)")
    bottom.set_xlabel("simulated time (s)")
    bottom.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
