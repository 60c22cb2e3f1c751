/*
 * Loads the table and geometry of an ebfld line into the shared field tables. In the command's own
 * pass it also switches the superimposed field on and carries the reference energy and statistics
 * over to the new position.
 */
#include "elements/ebfld.hpp"

#include "beam/stats.hpp"
#include "fieldtables/fieldtables_context.hpp"

namespace linac {

void ebfld_region(FieldTablesContext& sim, std::int32_t n, double z0) {
  const auto& P = sim.elements.elem_par[static_cast<std::size_t>(n)];
  FieldTables& ft = sim.field_tables;
  ft.ebfld_table = read_ebfld_table(sim, sim.elements.elem_int[static_cast<std::size_t>(n)][kElemN]);
  EbfldGeom& g = ft.ebfld_geom;
  g.ebfld_escale = P[1];
  g.ebfld_bscale = P[2];
  g.ebfld_len = P[3];
  g.ebfld_radius = P[4];
  g.ebfld_z0 = z0;
}

void ebfld_cmd(FieldTablesContext& sim, std::int32_t& n) {
  RunState& s = sim.state;
  ReferenceBlock& r = sim.ref;
  s.ipos += 1;
  // In the error-drawing pass only the position count advances; nothing is loaded and the switch
  // is left alone.
  if (s.idraw == 1) return;
  ebfld_region(sim, n, r.z_entry);
  sim.config.iflag_ebfld = 1;
  ReferenceHistory& h = sim.history;
  const int p = s.ipos;
  // Only pass 1 records the position's reference from the current w0; every pass then reads w0
  // back from the held output energy of that position.
  if (s.ipass == 1) hold_reference(h, p, r.w0, s.iflag_chain == 1);
  r.w0 = h.ref_W_out[p];
  stat_copy_prev(sim, p);
}

}  // namespace linac
