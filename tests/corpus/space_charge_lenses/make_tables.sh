#!/usr/bin/env bash
# Writes the field tables of the case into the current directory:
#   solenoid.#02 on-axis samples of B0 sin^2(pi z/L), L = 20 cm (sol)
#   eh_EMS.#02   electric quadrupole E = (g x, -g y, 0), g = -400 V/cm^2,
#                |x|, |y| <= 2 cm, |z| <= 5 cm (eq3d)
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" solenoid solenoid solenoid.#02 b0=1 L=20 n=41
"$tool" ems0 quad eh_EMS.#02 g=-400 xmax=2 ymax=2 zmax=5
