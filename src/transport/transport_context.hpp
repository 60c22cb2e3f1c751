// The run records as the transport routines see them: the reference path,
// step geometry and placement of the current element and the energy
// filter's memory; and the routines of the layers above that the push
// calls (the space-charge solve and kick of a step, the field of the
// current element for single-particle integrations, the field extraction
// at an element's end), which those layers install when their contexts are
// made.
#pragma once

#include <cstdint>

#include "beam/beam_context.hpp"
#include "transport/field_at.hpp"
#include "transport/transport_state.hpp"

namespace linac {

struct TransportContext;

struct TransportHooks {
  // Space charge of integration step k: the solve, then the kick over ds (cm).
  void (*space_charge)(TransportContext&, int k) = nullptr;
  void (*sc_kick)(TransportContext&, double ds) = nullptr;
  // The 2-D space-charge field while it acts, else none.
  ScField2d (*sc_field_2d)(const TransportContext&) = nullptr;
  // The field of the current element (type state.itype) at a point, for
  // the design particle and the other single-particle integrations: the
  // element drivers' own fields, switched on the element type.
  void (*element_field)(TransportContext&, double x, double y, double z, double t, Vec3& E,
                        Vec3& B) = nullptr;
  // Stops the run when a field added to every element's field cannot be
  // had (the superimposed ebfld field switched on without its table).
  void (*check_added_fields)(const TransportContext&) = nullptr;
  // The field extraction of a prmtr dev_field request at the end of a
  // field-map element in the nominal pass.
  void (*field_extraction)(TransportContext&) = nullptr;
};

struct TransportContext : BeamContext {
  TransportState transport;  // reference path, step geometry, placement
  // Energy filter: the values one filter leaves for the next.
  FilterMemory filter_memory;
  TransportHooks hooks;
};

}  // namespace linac
