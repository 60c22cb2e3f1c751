// The files the lattice will read, checked when the lattice is read: a
// missing table stops the run before the first element, not after an hour
// of RFQ when its line is reached.
#pragma once

namespace linac {

struct ControlContext;

// Every file a line from the run's first to its last will read is present
// and readable (its contents are checked when it is read): the field tables
// of the field-map elements, cavities and bunchers (eh_MWS.#NN,
// eh_EMS.#NN, 2-D tables, solenoid.#NN under TABLE_DIR), the bunchers' r-z
// tables MHBrz.#0N and the ebfld table (working directory), the stripper
// files and the tables the RFQ cells name (TABLE_DIR), and the error files
// vrand_NNN.dat that an error study with IFLAG_VRAND = -1 reads (working
// directory). A line reads a file only where the run would take the road
// that reads it: a cav line with IFLAG_CAV = 1, a table-model sol or uds
// line of a number above 0, a strip line of model 1 or 2 that IFLAG_HALO
// does not pass over, an mhb line by its IFLAG_MHB; RFQ cells in front of
// the cell a restart resumes after are not run. A file found missing stops
// the run naming it, the line that reads it and the directory looked in.
void check_lattice_files(ControlContext& sim);

}  // namespace linac
