#!/usr/bin/env bash
# Writes the field tables of the case into the current directory:
#   eh_EMS.#01  electric quadrupole E = (g x, -g y, 0), g = -300 V/cm^2,
#               |x|, |y| <= 2 cm, |z| <= 6 cm (einz, deck, eq3d, ehex,
#               extrc, ecorr, uds)
#   eh_EMS.#02  magnetic field of a Gaussian solenoid, 800 G peak, sigma
#               3 cm (sol3d)
#   eh_EMS.#03  2-D table of a Gaussian gap, 2 kV/cm peak (einz, comb)
#   eh_EMS.#04  2-D table of a pillbox, 1 kV/cm (comb)
#   eh_EMS.#05  uniform E and B: Ex 50 V/cm, By 20 G over 3 x 3 x 20 cm
#               (ebfld)
#   solenoid.#01 on-axis samples of B0 sin^2(pi z/L), L = 20 cm (sol)
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" ems0 quad eh_EMS.#01 g=-300 xmax=2 ymax=2 zmax=6
"$tool" ems1 gsol eh_EMS.#02 b0=800 sigma=3 xmax=2 ymax=2 zmax=6
"$tool" 2d gap eh_EMS.#03 e0=2000 sigma=2 nu=11 nz=41 du=0.2 dz=0.3
"$tool" 2d pillbox eh_EMS.#04 e0=1000 R=5 nu=11 nz=41 du=0.2 dz=0.3
"$tool" ems2 uniform eh_EMS.#05 ex=50 by=20 xmax=3 ymax=3 zmax=10
"$tool" solenoid solenoid solenoid.#01 b0=1 L=20 n=41
