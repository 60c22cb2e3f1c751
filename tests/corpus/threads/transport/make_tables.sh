#!/usr/bin/env bash
# Writes the RF tables of the case into the current directory:
#   eh_MWS.#01  Gaussian gap, E0 = 50 kV/cm, sigma = 1 cm, 10 cm long, aperture 2 cm
#   eh_MWS.#02  Gaussian gap, E0 = 20 kV/cm, sigma = 0.8 cm, 6 cm long, aperture 1.5 cm
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" mws gap eh_MWS.#01 e0=50000 sigma=1 xmax=2 ymax=2 zmax=5 aper=2 cells=1
"$tool" mws gap eh_MWS.#02 e0=20000 sigma=0.8 xmax=1.5 ymax=1.5 zmax=3 aper=1.5 cells=2
