#!/usr/bin/env bash
# Writes the stripper files of the case into the current directory:
#   stripper.#01  Ar 7+, 8+ to 16+, 17+, 18+ with probabilities 0.3, 0.5, 0.2, W_s = 990 keV/u
#   stripper.#02  16+ to 17+, 18+ with probabilities 0.4, 0.6, W_s = 985 keV/u
# Usage: make_tables.sh PATH_TO_make_field_table (not used)
set -euo pipefail
printf ' 3\n 16 17 18\n 0.3 0.5 0.2\n 0 0 0\n 990.0\n' > 'stripper.#01'
printf ' 2\n 17 18\n 0.4 0.6\n 0 0\n 985.0\n' > 'stripper.#02'
