#!/usr/bin/env python3
"""Writes a LANL text distribution (lanl_ini.dat) of N protons for runs of
the FODO lattices and the I/O benchmark.

Usage: make_lanl_beam.py N [FILE] [--seed S]

A title line, then per particle: its number, x (cm), x' (rad), y (cm),
y' (rad), phase (rad), W (MeV/u), Q, A in the 1PE14.6 layout other codes
write (about 120 bytes per line). The beam is Gaussian in each plane: rms
size 0.1 cm and divergence 1 mrad transversely, 0.1 rad in phase and
1e-3 MeV/u about 1 MeV/u in energy, Q = A = 1. The same N and seed always
give the same file.
"""
import argparse
import random


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", type=int)
    ap.add_argument("file", nargs="?", default="lanl_ini.dat")
    ap.add_argument("--seed", type=int, default=20261211)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    g = rng.gauss
    with open(a.file, "w") as out:
        out.write("Gaussian proton beam at 1 MeV/u\n")
        lines = []
        for k in range(1, a.n + 1):
            v = (g(0, 0.1), g(0, 1e-3), g(0, 0.1), g(0, 1e-3), g(0, 0.1), 1.0 + g(0, 1e-3))
            lines.append("%8d" % k + "".join("%14.6E" % x for x in v) + "%6.1f%6.1f\n" % (1.0, 1.0))
            if len(lines) == 10000:
                out.write("".join(lines))
                lines.clear()
        out.write("".join(lines))


if __name__ == "__main__":
    main()
