#!/usr/bin/env bash
# Writes the tables of the case into the current directory:
#   eh_MWS.#01    RF Gaussian gap, E0 = 50 kV/cm, sigma = 1 cm, 10 cm long, aperture 2 cm
#   stripper.#02  Ar 8+, 9+ to 15+, 16+ with probabilities 0.45, 0.55, W_s = 1030 keV/u
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" mws gap eh_MWS.#01 e0=50000 sigma=1 xmax=2 ymax=2 zmax=5 aper=2 cells=1
printf ' 2\n 15 16\n 0.45 0.55\n 0 0\n 1030.0\n' > 'stripper.#02'
