// The run records as the field-table routines see them: the transport
// context with the field tables of the run (the 3-D, 2-D and on-axis tables
// in use, the ebfld table and the cache every table is loaded through).
#pragma once

#include "fieldtables/field_tables.hpp"
#include "transport/transport_context.hpp"

namespace linac {

struct FieldTablesContext : TransportContext {
  // Installs the check of the superimposed ebfld field in the transport
  // hooks.
  FieldTablesContext();
  FieldTables field_tables;
};

}  // namespace linac
