#!/usr/bin/env bash
# Writes the static table of the RFQ's quadrupole cell 11 into the current
# directory:
#   eh_EMS.#03  electric quadrupole E = (g x, -g y, 0), g = 1 V/cm^2 per volt
#               of the rfq line (the cell takes it times 60000), over
#               |x|, |y| <= 3 cm (the cell aperture times aperRFQ) and the
#               0.49 cm of the cell
# Usage: make_tables.sh PATH_TO_make_field_table
set -euo pipefail
tool=$1
"$tool" ems0 quad eh_EMS.#03 g=1 xmax=3 ymax=3 zmax=0.25
