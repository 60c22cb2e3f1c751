#!/usr/bin/env bash
# Writes the r-z buncher table of the case into the current directory:
#   MHBrz.#01  Gaussian gap Ez = 1000 exp(-dz^2/2) V/cm (sigma = 1 cm) on
#              51 z nodes over 10 cm and 5 r nodes out to 2 cm
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" rz gap MHBrz.#01 nz=51 nr=5 L=10 rmax=2 e0=1000 sigma=1
