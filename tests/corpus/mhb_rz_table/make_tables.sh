#!/usr/bin/env bash
# Writes the r-z buncher tables of the case into the current directory:
#   MHBrz.#01  Gaussian gap Ez = 1000 exp(-dz^2/2) V/cm (sigma = 1 cm) on
#              51 z nodes over 10 cm and 5 r nodes out to 2 cm
#   MHBrz.#00  Ez = 800 exp(-dz^2/(2 0.64)) V/cm (sigma = 0.8 cm) on 31 z
#              nodes over 6 cm and 3 r nodes out to 2 cm
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" rz gap MHBrz.#01 nz=51 nr=5 L=10 rmax=2 e0=1000 sigma=1
"$tool" rz gap MHBrz.#00 nz=31 nr=3 L=6 rmax=2 e0=800 sigma=0.8
