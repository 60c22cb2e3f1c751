#!/usr/bin/env bash
# Writes the field tables of the case into the current directory (all
# 3-D tables span |x|, |y| <= 2 cm):
#   eh_MWS.#01  RF Gaussian gap, E0 = 20 kV/cm, sigma = 1 cm, 10 cm, aperture 2 cm
#   eh_EMS.#02  static Gaussian gap Ez, E0 = 2 kV/cm, sigma = 1 cm, over 10 cm
#   eh_EMS.#03  electric quadrupole, g = 500 V/cm^2, over 10 cm
#   eh_EMS.#04  uniform Ex = 200 V/cm over 10 cm (a potential odd in x)
#   eh_EMS.#05  solenoid field on the axis B0 exp(-dz^2/2 sigma^2), B0 = 2 kG, sigma = 2 cm, over 10 cm
#   eh_EMS.#06  uniform Ez = 100 V/cm over 4 cm (uds)
#   eh_EMS.#07  uniform Ey = 300 V/cm over 10 cm (the vertical deflector of ecorr)
#   eh_EMS.#08  2-D (r, z) Gaussian gap, E0 = 2 kV/cm, sigma = 1 cm, 11 x 41 nodes over 10 cm
#   eh_EMS.#09  2-D (r, z) Gaussian gap, E0 = 1 kV/cm, sigma = 2 cm, 11 x 41 nodes over 10 cm
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" mws gap eh_MWS.#01 e0=20000 sigma=1 xmax=2 ymax=2 zmax=5 aper=2 cells=1
"$tool" ems0 gap eh_EMS.#02 e0=2000 sigma=1 xmax=2 ymax=2 zmax=5
"$tool" ems0 quad eh_EMS.#03 g=500 xmax=2 ymax=2 zmax=5
"$tool" ems0 uniform eh_EMS.#04 ex=200 xmax=2 ymax=2 zmax=5
"$tool" ems1 gsol eh_EMS.#05 b0=2000 sigma=2 xmax=2 ymax=2 zmax=5
"$tool" ems0 uniform eh_EMS.#06 ez=100 xmax=2 ymax=2 zmax=2
"$tool" ems0 uniform eh_EMS.#07 ey=300 xmax=2 ymax=2 zmax=5
"$tool" 2d gap eh_EMS.#08 nu=11 nz=41 du=0.2 dz=0.25 e0=2000 sigma=1
"$tool" 2d gap eh_EMS.#09 nu=11 nz=41 du=0.2 dz=0.25 e0=1000 sigma=2
