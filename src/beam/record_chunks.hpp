// The records of a particle file formed on threads: the particles are taken
// in chunks of fixed size, each chunk formats its records into its own
// text, and the texts go to the file in particle order, so the file is the
// same for any number of threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/format.hpp"

namespace linac {

// Particles per chunk of formatted text.
inline constexpr int kRecordChunk = 4096;

// Forms the records of slots first..last and hands them out in slot order.
// row(i, text) appends the records of slot i (nothing for a slot left out)
// and returns the first number of them not written as a number, if any.
// emit(text, lines) writes a piece of the file holding `lines` records.
// misfit(i) is called for a row whose numbers did not all fit, in slot
// order, after the rows before it have been emitted and before its own:
// it applies the file's rule (a number that is not finite stops the run
// there, the first finite misfit is kept for the end of the run).
template <class Row, class Emit, class Misfit>
void write_record_chunks(int first, int last, const Row& row, const Emit& emit, const Misfit& misfit) {
  struct Chunk {
    std::string text;
    int first_unfit = -1;      // the first row with a finite misfit
    int first_nonfinite = -1;  // the first row with an Inf or NaN; the chunk ends before it
    std::size_t unfit_at = 0;  // where their rows begin in the text
    std::size_t nonfinite_at = 0;
  };
  const int chunks = std::max(0, (last - first + kRecordChunk) / kRecordChunk);
  // Two chunks per thread are formed at a time and their texts are reused:
  // the memory held stays a few MB for any number of particles.
  const int batch = std::min(chunks, 2 * std::max(1, omp_get_max_threads()));
  std::vector<Chunk> out(static_cast<std::size_t>(batch));
  auto emit_part = [&](const std::string& text, std::size_t from, std::size_t to) {
    const std::string_view t(text.data() + from, to - from);
    if (!t.empty()) emit(t, static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')));
  };
  for (int c0 = 0; c0 < chunks; c0 += batch) {
    const int n = std::min(batch, chunks - c0);
#pragma omp parallel for schedule(static) if (n > 1)
    for (int c = 0; c < n; ++c) {
      Chunk& ch = out[static_cast<std::size_t>(c)];
      ch.text.clear();
      ch.first_unfit = ch.first_nonfinite = -1;
      const int lo = first + (c0 + c) * kRecordChunk;
      const int hi = std::min(last, lo + kRecordChunk - 1);
      for (int i = lo; i <= hi; ++i) {
        const std::size_t at = ch.text.size();
        // Room for the chunk, after its first record shows the length of one.
        if (i == lo + 1 && at > 0) ch.text.reserve(at * static_cast<std::size_t>(hi - lo + 2));
        const std::optional<FieldMisfit> m = row(i, ch.text);
        if (!m) continue;
        if (!m->finite) {
          ch.first_nonfinite = i;
          ch.nonfinite_at = at;
          ch.text.resize(at);
          break;
        }
        if (ch.first_unfit < 0) {
          ch.first_unfit = i;
          ch.unfit_at = at;
        }
      }
    }
    for (int c = 0; c < n; ++c) {
      const Chunk& ch = out[static_cast<std::size_t>(c)];
      std::size_t from = 0;
      if (ch.first_unfit >= 0) {
        emit_part(ch.text, 0, ch.unfit_at);
        misfit(ch.first_unfit);
        from = ch.unfit_at;
      }
      if (ch.first_nonfinite >= 0) {
        emit_part(ch.text, from, ch.nonfinite_at);
        misfit(ch.first_nonfinite);
        return;  // the rule stops the run here
      }
      emit_part(ch.text, from, ch.text.size());
    }
  }
}

}  // namespace linac
