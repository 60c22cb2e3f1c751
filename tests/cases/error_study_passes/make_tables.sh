#!/usr/bin/env bash
# Writes the tables of the case into the current directory:
#   eh_MWS.#01   RF gap, Ez = E0 exp(-dz^2/(2 sigma^2)) on the axis, E0 = 5000
#                V/cm, sigma = 0.5 cm, over the 4 cm of the cav line
#   eh_EMS.#03   uniform Ez = 100 V/cm over the 2 cm of the uds line
#   stripper.#01 one charge state, Q = 1 with probability 1, W_s = 45 keV/u
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" mws gap eh_MWS.#01 e0=5000 sigma=0.5 xmax=1 ymax=1 zmax=2 aper=1 cells=1
"$tool" ems0 uniform eh_EMS.#03 ez=100 xmax=1 ymax=1 zmax=1
printf ' 1\n 1\n 1.0\n 0\n 45\n' > stripper.#01
