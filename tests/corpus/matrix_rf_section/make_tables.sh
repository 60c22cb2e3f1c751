#!/usr/bin/env bash
# Writes the RF table of the case into the current directory:
#   eh_MWS.#01  Gaussian gap, E0 = 50 kV/cm, sigma = 1 cm, 10 cm long, aperture 2 cm
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" mws gap eh_MWS.#01 e0=50000 sigma=1 xmax=2 ymax=2 zmax=5 aper=2 cells=1
