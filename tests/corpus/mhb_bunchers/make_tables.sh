#!/usr/bin/env bash
# Writes the buncher field shapes of the case into the current directory:
#   eh_EMS.#01  static Gaussian gap Ez = 1000 exp(-dz^2/2) V/cm (sigma = 1 cm),
#               10 cm long, |x|, |y| <= 2 cm, for the mhb and mhb4 lines
#   eh_EMS.#02  the same with sigma = 0.6 cm over 6 cm, a half table in x and y
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" ems0 gap eh_EMS.#01 e0=1000 sigma=1 xmax=2 ymax=2 zmax=5
"$tool" ems0 gap eh_EMS.#02 e0=1500 sigma=0.6 xmax=2 ymax=2 zmax=3 symx=1 symy=1
