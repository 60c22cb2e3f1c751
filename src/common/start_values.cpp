/*
 * Fills the shared run records with their starting values in two passes. set_start_values sets the
 * mass constants, correction limits, bend and RFQ values, run switches, per-type tables, type
 * names and attributes, the transfer-matrix start and the first-call flags. set_remaining_defaults
 * clears the per-table and per-charge-state arrays, sets the space-charge grid and resets the
 * directory texts. Values taken from prmtr_start match what the prmtr start list holds for that
 * name, so a switch starts where its prmtr entry does.
 */
#include "common/start_values.hpp"

#include "common/context.hpp"
#include "common/prmtr_starts.hpp"

#include <cstdint>
#include <string_view>

namespace linac {

namespace {

// One row of the type table: slot indexes type_names and type_attr, and attr is the code given in
// the table's comment.
struct NamedType {
  int slot;
  const char* name;
  int attr;
};

// Element-type table: slot, blank-filled name, attribute (0 no field,
// 1 static field, 2 special, 3 RF).
constexpr NamedType kNamedTypes[] = {
    {1, "drift", 0}, {2, "sol", 1},    {3, "bmag", 1},   {4, "quad", 1},   {5, "bunch", 3},
    {6, "cav", 3},   {7, "corr", 1},   {8, "mult", 1},   {9, "rfq", 2},    {10, "mhb", 1},
    {11, "deck", 1}, {12, "slit", 0},  {13, "fhide", 0}, {15, "eq3d", 1},  {16, "einz", 1},
    {17, "equad", 1}, {18, "sol3d", 1}, {21, "extrc", 1}, {22, "uds", 2},   {25, "eh3d", 1},
    {26, "phcor", 0}, {28, "ehex", 1}, {29, "m5", 1},    {30, "comb", 1},  {31, "mhb4", 2},
    {32, "ecorr", 1},
};

// A whole start value (a switch, a node count) as its record holds it.
consteval std::int32_t nint_start(std::string_view name, int k = 0) {
  // Being consteval, every name must be a constant and prmtr_start must run at compile time; the
  // cast drops any fraction toward zero, so 2.7 would give 2.
  return static_cast<std::int32_t>(prmtr_start(name, k));
}

}  // namespace

// Writes only into sim, and every value it sets is fixed or comes from the prmtr start list, so
// calling it twice gives the same state.
void set_start_values(CommonContext& sim) {
  ReferenceBlock& r = sim.ref;
  // Mass units and limits.
  r.amu_ev = kAmuEv;
  r.amu_kev = kAmuKev;
  r.amu_mev = kAmuMev;
  r.z_offset = 0.0;
  // Passes start in the lab frame at the lattice origin.
  sim.pass_start = PassStart{};
  sim.corr_limits.W_LIM = 0.2;
  sim.corr_limits.A_LIM = 0.5;
  sim.corr_limits.TE00_LIM = 0.0;
  sim.corr_limits.PHDEV_LIM = 0.0;
  sim.corr_limits.TE00_STEP = 1.0;
  sim.corr_limits.PHDEV_STEP = 1.0;
  sim.bend.delta1 = prmtr_start("delta1");
  sim.bend.delta2 = prmtr_start("delta2");
  // Enge sources.
  for (auto& e : sim.type_rec.enge_src) e = {0, 0, 0};
  // RFQ arrays and flags.
  sim.rfq.AijRFQ[1] = prmtr_start("AijRFQ", 0);
  sim.rfq.AijRFQ[2] = prmtr_start("AijRFQ", 1);
  sim.rfq.AijRFQ[3] = prmtr_start("AijRFQ", 2);
  sim.rfq.AijRFQ[4] = prmtr_start("AijRFQ", 3);
  sim.rfq.AijRFQ[5] = prmtr_start("AijRFQ", 4);
  sim.rfq.AijRFQ[6] = prmtr_start("AijRFQ", 5);
  sim.rfq.aperRFQ = prmtr_start("aperRFQ");
  // Run switches and group INDEX defaults.
  RunConfig& c = sim.config;
  RunState& s = sim.state;
  // What prmtr lines switch, velmo.dat members among them, at its start.
  c.ISOL = nint_start("isol");
  c.IFLAG2D = nint_start("iflag2D");
  c.IFLAG_QQ = nint_start("iflag_qq");
  c.outQ = nint_start("outQ");
  s.iflag_t = nint_start("iflag_t");
  c.iflag_dudt = nint_start("iflag_dudt");
  c.iflag_ebfld = nint_start("iflag_ebfld");
  c.IFLAG_LEV = nint_start("iflag_lev");
  s.iflag_accep = nint_start("iflag_accep");
  c.init_COSY = nint_start("init_COSY");
  c.write_ascii = nint_start("write_ascii");
  c.iwrite_rms = nint_start("iwrite_rms");
  sim.current.Cneutr = prmtr_start("Cneutr");
  c.nharm_sc = 1;
  c.ndraw = 1;
  c.DWWACC = widen(0.2f);
  c.DWWMAX = 0.0;
  sim.PART = widen(0.995f);
  s.ipass = 1;
  s.view_count = 1;
  c.IGRAPH = 1;
  c.IINT = 50;
  c.IFLAG_ENV = 1;
  c.IFLAG_CAV = 1;
  c.IFLAG_ELL = 1;
  c.NSTEP_CAV = 50;
  c.IFLAG_DIS = 1;
  c.IFLAG_RMS = 1;
  c.NRZ_MIN = 1;
  sim.beam.NP_SET = 1.0;
  sim.corr.MONERR = 1;
  sim.corr.PARTCORR = 1.0;
  // Per-type tables.
  for (auto& row : sim.type_rec.type_errors) row.fill(0.0);
  sim.type_rec.table_cache.fill(0);
  // Type names and attributes.
  for (int k = 0; k <= kElementTypes; ++k) {
    sim.types.type_names[k] = "*****";
    sim.types.type_attr[k] = 0;
  }
  // Slots missing from the table, such as 14, 19 and 27, keep the "*****" name and attribute 0.
  for (const auto& t : kNamedTypes) {
    sim.types.type_names[t.slot] = t.name;
    sim.types.type_attr[t.slot] = t.attr;
  }
  // Transfer-matrix start values.
  sim.matrx.eps = 1e-6;
  sim.matrx.mode1 = 1;
  sim.matrx.mode2 = 1;
  // A 6x6 identity, so a matrix multiplied by it comes out unchanged.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) sim.matrx.mtot[i][j] = (i == j) ? 1.0 : 0.0;
  // One-shot field factor.
  sim.scan.factor = 1.0;
  // First-call flags.
  s.ifirst_stat = -1;
  s.ifirst_out = -1;
  s.ifirst_matrx = -1;
  s.ifirst_dev_field = -1;
}

// Both loops are 1-based and inclusive, so index 0 of each array is left as it was.
void set_remaining_defaults(CommonContext& sim) {
  sim.beam.PHI0 = 0.0;
  for (int k = 1; k <= kFieldTables; ++k) {
    sim.tables.APER[k] = 0.0;
    sim.tables.DCAV[k] = 0.0;
    sim.tables.SFAS[k] = 0.0;
    sim.tables.SERF[k] = 0.0;
    sim.tables.N_TT[k] = 0;
    sim.tables.NCELLS[k] = 0;
  }
  for (int iq = 1; iq <= kMaxChargeStates; ++iq) {
    sim.offsets.X00[iq] = sim.offsets.XP00[iq] = sim.offsets.Y00[iq] = 0.0;
    sim.offsets.YP00[iq] = sim.offsets.PH00[iq] = sim.offsets.DWW00[iq] = 0.0;
    sim.current.CURRENT[iq] = 0.0;
    sim.current.qmacro[iq] = 0.0;
  }
  sim.ref.WIN = 0.0;
  sim.ref.UDESIGN = 0.0;
  sim.ref.QDESIGN = 0.0;
  sim.ref.ADESIGN = 0.0;
  // The three grid counts come from entries 0, 1 and 2 of the gridSC start.
  sim.sc.NXGRD = nint_start("gridSC", 0);
  sim.sc.NYGRD = nint_start("gridSC", 1);
  sim.sc.NZGRD = nint_start("gridSC", 2);
  sim.sc.zlhSC = prmtr_start("zlhSC");
  // An empty TABLE_DIR is the case that table_dir_name treats as no directory, returning the bare
  // name.
  sim.tables.TABLE_DIR.clear();
  sim.tables.WORK_DIR = "empty";
}

}  // namespace linac
