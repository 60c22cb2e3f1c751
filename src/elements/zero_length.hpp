// What the elements without length share (slit, zero, phcor, mon, corr,
// shrt, filtr): each takes one position ipos; none places the element frame
// or draws errors. Their reference is that of a path of length 0.
#pragma once

namespace linac {

struct TransportContext;

// The reference of an element without length: the reference path of
// length 0, in the nominal pass the history of the position (entrance and
// exit energy w0; phases 0, or the chain's inside a phase chain), and the
// design energy from that history.
void zero_length_reference(TransportContext& sim);

// Exit of the slit and the zero element: the acceptance statistics and the
// plot step in an acceptance run, the plot step alone when plotting.
void exit_with_acceptance(TransportContext& sim);

// Exit of phcor and corr: the plot step when plotting.
void exit_plain(TransportContext& sim);

}  // namespace linac
