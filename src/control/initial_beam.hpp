// The initial beam of a run: restored from a restart file or read_dis.dat,
// or made by the acceptance-run generator or the distribution that
// IFLAG_DIS selects; then the charge-state range, macro-particle charges,
// space-charge current, entrance statistics, centring and ini_dis.dat.
// After the nominal pass the beam can be written back as read_dis.out or
// read_dis_ascii.out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/distribution_types.hpp"
#include "common/unit_numbers.hpp"

namespace linac {

struct ControlContext;

// The whole initial-beam step of the run, in order: exclusions, restart or
// read_dis.dat, generated or acceptance beam, entrance statistics, centring,
// entrance copies, charge groups and ini_dis.dat.
void make_initial_beam(ControlContext& sim);

// The steps one by one (make_initial_beam calls them in this order).
void check_beam_source_exclusions(ControlContext& sim);
void read_restart_file(ControlContext& sim);
void read_dis_dat(ControlContext& sim);
// The initial beams that IFLAG_DIS selects, in ascending type.
std::span<const DistributionType> distribution_types();
void generate_beam(ControlContext& sim);
void generate_acceptance_beam(ControlContext& sim);
void set_charge_range(ControlContext& sim);
void set_macro_charges(ControlContext& sim);
// Refuses the run, naming the first strip line that the beam would reach
// with space charge on. velmo_current, the summed CURRENT of velmo.dat
// (mA), at least 1e-6 has space charge on for the whole run: every strip
// line of the run is refused. Else space charge starts as the run's scur
// holds it (off, or the space charge a restart file saved) and each prmtr
// scur or current line switches it as it will when the beam reaches it,
// so that a restart refuses what the run it goes on from refuses.
void check_strips_without_space_charge(ControlContext& sim, double velmo_current);
// The entrance position of a pass (the line before the first one run):
// ipos, its reference (the design energy w0, the element and exit phases
// of pass_start) and the statistics of the beam there, whose lost count is
// that of pass_start.
void pass_entrance_statistics(ControlContext& sim);
// In the nominal pass of a run restarted from a file that holds them, after
// pass_entrance_statistics: the entrance position shows the statistics the
// save line's rows showed in the saving run (its out.dat record and
// counts, the beam moments, each state's centroids and covariances), so
// the entrance row and the save line's rows are the saving run's and the
// lines behind the save line read what they read there.
void repeat_save_row_statistics(ControlContext& sim);
// The entrance statistics of the initial beam (the acceptance run's in its
// own mode).
void entrance_statistics(ControlContext& sim);
void centre_generated_beam(ControlContext& sim);

// "scratch.#NN" of a restart number.
std::string restart_file_name(int iscrch);

// After the nominal pass with IWRITE_DIS = 1: read_dis.out when
// write_ascii = 0, read_dis_ascii.out when it is 1, nothing otherwise.
void write_particle_file(ControlContext& sim);

}  // namespace linac
