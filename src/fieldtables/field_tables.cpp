// The table readers and the one table cache of the run.
#include "fieldtables/field_tables.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <fmt/format.h>

#include "fieldtables/fieldtables_context.hpp"
#include "common/input_ranges.hpp"
#include "common/lattice_location.hpp"
#include "common/text_utils.hpp"
#include "common/unit_numbers.hpp"
#include "platform/fatal.hpp"
#include "platform/format.hpp"
#include "platform/freeformat.hpp"
#include "platform/unformatted.hpp"
#include "platform/units.hpp"
#include "transport/seams.hpp"
#include "numerics/spline.hpp"

namespace linac {

// The file name joins the stem and n through numbered_name, then puts it under TABLE_DIR through
// table_dir_name; read_ebfld_table builds its name without TABLE_DIR.
std::string table_file_name(const FieldTablesContext& sim, const char* stem, std::int32_t n) {
  return table_dir_name(sim.tables.TABLE_DIR, numbered_name(stem, n, 2));
}

// Builds the one-line notice added to a table's fatal stop: the file name, the directory it was
// read from and whether TABLE_DIR supplied it, with the element's lattice location when n names a
// known element line.
std::string table_origin(const FieldTablesContext& sim, const std::string& name, std::int32_t n) {
  namespace fs = std::filesystem;
  // The name as the file system takes it: relative to the working directory.
  fs::path path{name};
  // A relative name is joined to the units' directory before it is made absolute, so the notice
  // shows the directory the read actually used.
  if (!path.is_absolute()) path = sim.units.directory() / path;
  std::error_code ec;
  fs::path dir = fs::absolute(path.parent_path(), ec);
  // If making the path absolute fails, the parent path as given still appears in the notice.
  if (ec) dir = path.parent_path();
  dir = dir.lexically_normal();
  std::string dir_text = dir.string();
  // A trailing slash is dropped except from a root text of one character.
  if (dir_text.size() > 1 && dir_text.back() == '/') dir_text.pop_back();
  // TABLE_DIR is put in front of the name as it stands.
  const std::string prefix = table_dir_name(sim.tables.TABLE_DIR, "");
  std::string member;
  // Three cases: the name starts with the prefix, there is no prefix, or there is a prefix that
  // this name does not carry.
  if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0)
    member = fmt::format("TABLE_DIR = '{}' of velmo.dat", prefix);
  else if (prefix.empty())
    member = "the working directory; velmo.dat gives no TABLE_DIR";
  else
    member = "the working directory; this table is not looked for in TABLE_DIR";
  const std::string file = path.filename().string();
  const ElementTable& e = sim.elements;
  // The lattice location is named only for n in 1..kMaxElements with a recorded line above 0; any
  // other n gives the plain file notice.
  if (n >= 1 && n <= kMaxElements && e.elem_line[static_cast<std::size_t>(n)] > 0)
    return fmt::format(" {} reads {} from the directory {} ({})", lattice_location(e, n), file, dir_text,
                       member);
  return fmt::format(" {} is read from the directory {} ({})", file, dir_text, member);
}

// Uses a bare throw, so it runs only inside a handler. It rethrows unchanged when the stop is
// exactly the unfit-number notice, or already holds this origin line (nested readers add it once);
// otherwise it rethrows with the origin appended.
void rethrow_with_table_origin(const FieldTablesContext& sim, const std::string& name, std::int32_t n,
                               const FatalStop& stop) {
  // The notice of a number that did not fit its field stays as it is.
  const std::vector<std::string>& unfit = sim.result_fields.unfit_message;
  if (!unfit.empty() && stop.lines() == unfit) throw;
  const std::string origin = table_origin(sim, name, n);
  const std::vector<std::string>& lines = stop.lines();
  if (std::find(lines.begin(), lines.end(), origin) != lines.end()) throw;
  rethrow_with_lines(stop, {origin});
}

// Checks run in order: every node finite and in bounds, then the first spacing, then each later
// node rising and on the grid. The first fault comes back with its 0-based index; an empty
// GridFault means none. At least two nodes are read.
GridFault grid_fault(const double* nodes, int n) {
  for (int k = 0; k < n; ++k)
    if (!(std::abs(nodes[k]) <= kTableMaxNodeCoordinate))
      return {k, nodes[k], fmt::format("is not a finite coordinate within +-{:g} cm", kTableMaxNodeCoordinate)};
  // The first two nodes set the spacing h that every later node is measured against.
  const double h = nodes[1] - nodes[0];
  if (!(h >= kTableMinNodeSpacing))
    return {1, nodes[1],
            fmt::format("does not exceed node 1 = {} cm by the least spacing of {:g} cm", nodes[0],
                        kTableMinNodeSpacing)};
  // Node k against first + k h (0-based k) of a grid starting at node `from`.
  auto off_grid = [&](int from, double step, int k) {
    // off_grid is true when node k lies farther from nodes[from] + (k - from) step than the
    // tolerance times the larger of step and |node k|.
    const double want = nodes[from] + static_cast<double>(k - from) * step;
    return !(std::abs(nodes[k] - want) <= kTableNodeTolerance * std::max(step, std::abs(nodes[k])));
  };
  // The negated comparisons also refuse NaN. Example: nodes 0, 1, 2.5 give h = 1; node 2 expects
  // 2, and 0.5 exceeds 1e-6 x 2.5 (the tolerance of kGridRule), so node 2 is reported.
  for (int k = 2; k < n; ++k) {
    if (!(nodes[k] > nodes[k - 1]))
      return {k, nodes[k], fmt::format("does not exceed node {} = {} cm", k, nodes[k - 1])};
    if (!off_grid(0, h, k)) continue;
    // A first node moved alone: the others form the grid without it.
    const double h2 = nodes[2] - nodes[1];
    // The moved-first-node diagnosis applies only when the first bad node is index 2, there are at
    // least four nodes and nodes 1 and 2 are spaced enough. Example: 0.3, 1, 2, 3 give h = 0.7;
    // node 2 expects 1.7, but 1, 2, 3 hold h2 = 1, so node 0 is reported at 0 cm.
    bool rest_uniform = k == 2 && n > 3 && h2 >= kTableMinNodeSpacing;
    for (int m = 3; rest_uniform && m < n; ++m) rest_uniform = !off_grid(1, h2, m);
    if (rest_uniform)
      return {0, nodes[0],
              fmt::format("should lie at {:.6g} cm: the nodes after it are spaced {:.6g} cm", nodes[1] - h2, h2)};
    // Otherwise node k is reported with its place on the grid set by nodes 0 and 1, nodes[0] + k
    // h.
    return {k, nodes[k],
            fmt::format("should lie at {:.6g} cm: nodes 1 and 2 ({} and {} cm) set the spacing {:.6g} cm",
                        nodes[0] + static_cast<double>(k) * h, nodes[0], nodes[1], h)};
  }
  // A default GridFault tests false, which the callers' if-declarations rely on.
  return {};
}

namespace {

// A table file as the cache knows it. Opening it first gives a missing file
// the platform's message naming it; nothing is ever created.
struct FileId {
  // The canonical path when weakly_canonical succeeds, else the resolved path as given; it forms
  // part of every cache key, so two names of one file share an entry.
  std::string path;  // resolved
  // Size and modification time together tell whether a file changed since its entry was stored.
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
};

// The probe opens the file first, so a missing file stops with the platform message before any
// filesystem query; errors of the later queries go into ec and leave the standard error values.
FileId identify(const FieldTablesContext& sim, const std::string& name) {
  { std::ifstream probe = open_input_file(sim.units, name); }
  FileId id;
  const std::filesystem::path p = sim.units.resolve(name);
  std::error_code ec;
  const std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
  // Only this line looks at the error of weakly_canonical; the calls below reuse ec.
  id.path = ec ? p.string() : c.string();
  id.size = std::filesystem::file_size(p, ec);
  id.mtime = std::filesystem::last_write_time(p, ec);
  return id;
}

// The cached entry of `key` when it was read from this very file; else null.
const CachedTable* cached(const FieldTables& ft, const std::string& key, const FileId& id) {
  // A key hit counts only when size and time still match; a changed file falls through to a new
  // read whose store replaces the entry.
  const auto it = ft.cache.find(key);
  if (it == ft.cache.end()) return nullptr;
  if (it->second.size != id.size || it->second.mtime != id.mtime) return nullptr;
  return &it->second;
}

// A new cache entry for a file read from disk now (counted), or for one
// whose table another entry holds (read_from_disk false).
CachedTable& store(FieldTables& ft, const std::string& key, const FileId& id, bool read_from_disk = true) {
  // operator[] creates the entry or reuses the key's old one; resetting it drops every table
  // pointer of an outdated entry before the caller fills one in.
  CachedTable& e = ft.cache[key];
  e = CachedTable{};
  e.size = id.size;
  e.mtime = id.mtime;
  if (read_from_disk) {
    // disk_reads and bytes_read count real reads only; read_eh_EMS passes false for a 2-D table
    // because load_2d already stored and counted its own 2D| entry.
    ft.disk_reads += 1;
    ft.bytes_read += static_cast<std::int64_t>(id.size);
  }
  return e;
}

// ---------------------------------------------------------------- 3-D files

// The rule every table grid obeys; the readers below add file and record.
constexpr const char* kGridRule =
    " the nodes of each axis must be finite, within +-1e4 cm and equally spaced with a positive spacing "
    "h of at least 1e-6 cm: node k within 1e-6 max(h, |node k|) of node 1 + (k - 1) h";

// Node numbers are shown 1-based, followed by the common grid rule as a second line.
void grid_stop(const std::string& where, const char* axis, const GridFault& f) {
  fatal({fmt::format(" input error in {}: {} node {} = {} cm {}", where, axis, f.node + 1, f.value, f.why),
         kGridRule},
        true);
}

// One record of exactly N doubles per axis; read_header passes records 3, 4 and 5 for x, y and z.
template <std::size_t N>
void read_nodes(UnformattedIn& in, std::array<double, N>& nodes, const char* axis, int record) {
  RecordIn r = in.read();
  r.get(std::span<double>(nodes));
  if (const GridFault f = grid_fault(nodes.data(), static_cast<int>(N)))
    grid_stop(fmt::format("{} record {}", in.name(), record), axis, f);
}

// The nodes agree with the mirror flags. A flag of 1 says the table holds
// the non-negative half of its coordinate, so that axis starts at 0; the z
// nodes of a table not mirrored in z are measured from the middle of the
// element and the field is taken to cover |dz| <= z(last), so they run
// from -z(last) to z(last). Within the node tolerance of the spacing (or
// of z(last)). A table whose flags are not read (the superimposed field)
// is never mirrored.
void check_mirror_nodes(const std::string& name, const Table3D& t, bool flags_read) {
  // For each axis, a pointer to its first node and the spacing of its first two nodes.
  const double* const first[3] = {&t.x[0], &t.y[0], &t.z[0]};
  const double h[3] = {t.x[1] - t.x[0], t.y[1] - t.y[0], t.z[1] - t.z[0]};
  constexpr const char* kAxis[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) {
    // Only an axis whose flag was read and equals 1 has to start at 0, within the tolerance times
    // its spacing.
    if (!flags_read || t.sym[a] != 1) continue;
    if (std::abs(*first[a]) <= kTableNodeTolerance * h[a]) continue;
    fatal({fmt::format(" input error in {} record {}: {} node 1 = {} cm, while the mirror flag sym_{} of record "
                       "2 is 1",
                       name, 3 + a, kAxis[a], *first[a], kAxis[a]),
           fmt::format(" a mirror flag of 1 means the table holds the non-negative half of {}: its first node "
                       "must be 0 cm (a table of the whole range has the flag 0)",
                       kAxis[a])},
          true);
  }
  // A z axis mirrored in z is not checked for symmetry.
  if (flags_read && t.sym[2] == 1) return;
  const double z0 = t.z[0], zl = t.z[kTableNz - 1];
  // An unmirrored z axis must end where it starts with sign changed: -10 to 10 cm gives a sum of 0
  // and passes, 0 to 20 cm is refused.
  if (std::abs(z0 + zl) <= kTableNodeTolerance * std::max(h[2], std::abs(zl))) return;
  const std::string why =
      flags_read ? fmt::format(", while the mirror flag sym_z of record 2 is {}", t.sym[2])
                 : std::string("; the superimposed field is never mirrored");
  fatal({fmt::format(" input error in {} record 5: the z nodes run from {} to {} cm{}", name, z0, zl, why),
         fmt::format(" z nodes not mirrored are measured from the middle of the field and must run from "
                     "-z({0}) to z({0}){1}",
                     kTableNz, flags_read ? " (a half table from 0 has the flag sym_z = 1)" : "")},
        true);
}

// Records 1 to 5 of a 3-D table file; flags_read: the mirror flags of
// record 2 are used; rf: the second real of record 1 is the aperture
// radius of an RF table, which its reader checks against the range of APER.
void read_header(UnformattedIn& in, Table3D& t, bool flags_read, bool rf = false) {
  // Record 1: two reals, then an integer; the integer is the cell count of an RF table and selects
  // E and B in read_eh_EMS.
  RecordIn r1 = in.read();
  t.head_1 = r1.get_double();
  t.head_2 = r1.get_double();
  t.head_int = r1.get_int();
  // The first real is never used, the second only by an RF table (its
  // aperture); every number of a table is finite all the same.
  for (const auto& [k, v] : {std::pair{1, t.head_1}, std::pair{2, t.head_2}})
    if (!std::isfinite(v) && !(rf && k == 2))
      fatal({fmt::format(" input error in {} record 1: real {} is {}", in.name(), k, v),
             " every number of a table must be finite, also one the program does not use"},
            true);
  // Record 2 holds the three mirror flags x, y, z.
  RecordIn r2 = in.read();
  r2.get(std::span<std::int32_t>(t.sym));
  read_nodes(in, t.x, "x", 3);
  read_nodes(in, t.y, "y", 4);
  read_nodes(in, t.z, "z", 5);
  // The mirror check follows all three node records because it needs both ends of z.
  check_mirror_nodes(in.name(), t, flags_read);
  // Spacings are derived only after the grids passed their checks.
  t.set_spacings();
}

// Indexed by absolute component, so a table of B alone, with first_comp 3, reports Bx, By and Bz.
constexpr const char* kComponentNames[6] = {"Ex", "Ey", "Ez", "Bx", "By", "Bz"};

// Every value of one component plane finite and within the field bound;
// a fault names the record, the node and where it lies.
void check_plane(const std::string& name, int record, int comp, const Table3D& t,
                 const std::vector<double>& plane) {
  // The flat index runs x fastest, then y, then z: n = i + Nx (j + Ny k); the message gives
  // 1-based node numbers and their coordinates.
  for (std::size_t n = 0; n < plane.size(); ++n) {
    if (table_value_ok(plane[n])) continue;
    const int i = static_cast<int>(n % kTableNx);
    const int j = static_cast<int>((n / kTableNx) % kTableNy);
    const int k = static_cast<int>(n / (static_cast<std::size_t>(kTableNx) * kTableNy));
    fatal({fmt::format(" input error in {} record {}: {} at node ({}, {}, {}) (x = {} cm, y = {} cm, z = {} cm) "
                       "is {}",
                       name, record, kComponentNames[comp], i + 1, j + 1, k + 1, t.x[i], t.y[j], t.z[k],
                       plane[n]),
           fmt::format(" every field value of a table must be finite and within +-{:g}, also where no "
                       "particle goes",
                       kTableMaxFieldValue)},
          true);
  }
}

// The records after the components: the closing integer (4 bytes) and
// nothing behind it. A static table of one field may stand in a file that
// holds E and B with the flag 0: E is then read and the three B records
// are passed over; read for B, such a file would give its E records as B.
// Any other record where the closing integer belongs (a doubled or a
// missing component) would shift the components, and is refused.
void read_closing(UnformattedIn& in, const Table3D& t, bool may_hold_both) {
  // The bytes of one component plane: kTableNodes doubles of 8 bytes each.
  constexpr std::size_t kPlaneBytes = static_cast<std::size_t>(kTableNodes) * 8;
  // Five header records and ncomp component records come before the closing one, so three
  // components close at record 9 and six at record 12.
  int record = 6 + t.ncomp;
  RecordIn last = in.read();
  // A whole plane where the closing integer belongs, on a three-component read that allows both
  // fields: the file holds E and B.
  if (may_hold_both && t.ncomp == 3 && last.bytes_left() == kPlaneBytes) {
    // Read for B, records 6 to 8 were E, so the file is refused instead of giving E as B.
    if (!t.holds_e())
      fatal({fmt::format(" input error in {} record {}: a fourth component record ({} bytes) where a "
                         "table of B closes",
                         in.name(), record, kPlaneBytes),
             " the file holds E and B, so records 6 to 8 are E: set the flag of record 1 to 1 "
             "(E and B) or give a file of B alone"},
            true);
    // Passes over the two B planes after the first one already read (records 10 and 11); each must
    // be a full plane.
    for (int extra = 0; extra < 2; ++extra) {
      ++record;
      if (in.read().bytes_left() != kPlaneBytes)
        fatal({fmt::format(" input error in {} record {}: a table of E and B needs six component "
                           "records of {} bytes each",
                           in.name(), record, kPlaneBytes)},
              true);
    }
    // The closing integer of such a file is record 12.
    ++record;
    last = in.read();
  }
  // The closing record must hold exactly 4 bytes; a doubled or absent component shifts this and
  // stops here.
  if (last.bytes_left() != 4)
    fatal({fmt::format(" input error in {} record {}: {} bytes where the closing integer (4 bytes) "
                       "belongs",
                       in.name(), record, last.bytes_left()),
           fmt::format(" the file must hold exactly the {} component records its header asks for",
                       t.ncomp)},
          true);
  // Nothing may follow the closing record.
  if (!in.at_end())
    fatal({fmt::format(" input error in {}: data after the closing record {}", in.name(), record),
           " a table file ends with its closing integer"},
          true);
}

// Component records first_comp .. first_comp + ncomp - 1, then the final
// integer; the values are interleaved node by node.
void read_components(UnformattedIn& in, Table3D& t, bool may_hold_both = false) {
  // Components are interleaved: component c of node n sits at n ncomp + c, so with six components
  // the Ez of node 2 is at 14.
  t.nodes.assign(static_cast<std::size_t>(kTableNodes) * t.ncomp, 0.0);
  std::vector<double> plane(kTableNodes);
  for (int c = 0; c < t.ncomp; ++c) {
    RecordIn r = in.read();
    r.get(std::span<double>(plane));
    // check_plane gets the absolute component first_comp + c so its message names the right field.
    check_plane(in.name(), 6 + c, t.first_comp + c, t, plane);
    for (std::size_t n = 0; n < plane.size(); ++n) t.nodes[n * t.ncomp + c] = plane[n];
  }
  // Only read_eh_EMS passes may_hold_both; the other 3-D reads demand exactly ncomp records.
  read_closing(in, t, may_hold_both);
}

// Header, component range and components in that order; read_eh_MWS asks for six components with
// flags read, read_ebfld_table for six without.
std::shared_ptr<const Table3D> load_3d(UnformattedIn& in, int first_comp, int ncomp, bool flags_read,
                                       bool rf = false) {
  auto t = std::make_shared<Table3D>();
  read_header(in, *t, flags_read, rf);
  t->first_comp = first_comp;
  t->ncomp = ncomp;
  read_components(in, *t);
  return t;
}

// The first blank-delimited word of a file (at most 80 characters looked at).
std::string first_word(const FieldTablesContext& sim, const std::string& name) {
  // Up to 256 bytes are read; leading blanks are skipped and the word ends at a blank, a comma or
  // after 80 characters.
  std::ifstream in = open_input_file(sim.units, name);
  char buf[256];
  in.read(buf, sizeof buf);
  const std::string head(buf, static_cast<std::size_t>(in.gcount()));
  std::size_t a = 0;
  while (a < head.size() && (head[a] == ' ' || head[a] == '\t' || head[a] == '\n' || head[a] == '\r')) ++a;
  std::size_t b = a;
  while (b < head.size() && b - a < 80 && head[b] != ' ' && head[b] != '\t' && head[b] != '\n' &&
         head[b] != '\r' && head[b] != ',')
    ++b;
  return head.substr(a, b - a);
}

// ---------------------------------------------------------------- 2-D files

[[noreturn]] void wrong_string(const std::string& name, int line_no, const std::string& line,
                               const std::string& why, const char* rule = nullptr) {
  // The message holds a fixed heading, the offending line cut to 80 characters, file, line number
  // and reason, then the optional rule.
  std::vector<std::string> lines{" wrong string in 2D table",
                                 fmt::format(" {}", line.substr(0, std::min<std::size_t>(line.size(), 80))),
                                 fmt::format(" {} line {}: {}", name, line_no, why)};
  if (rule != nullptr) lines.emplace_back(rule);
  fatal(lines, true);
}

[[noreturn]] void wrong_string(const TextIn& in, const std::string& line, const std::string& why,
                               const char* rule = nullptr) {
  wrong_string(in.name(), in.line_number(), line, why, rule);
}

// Two readings of one node coordinate agree (they stand in the file once per
// row or per column): within the node tolerance of the spacing h or of the
// coordinate.
bool same_node(double a, double b, double h) {
  // Tolerance scales with the largest of h, |a| and |b|; with h = 0.1 and a = 5, values within
  // about 5e-6 cm agree at the 1e-6 of kGridRule.
  return std::abs(a - b) <= kTableNodeTolerance * std::max({h, std::abs(a), std::abs(b)});
}

std::shared_ptr<const Table2D> parse_2d(const FieldTablesContext& sim, const std::string& name) {
  TextIn in(sim.units, name);
  std::string line;
  auto t = std::make_shared<Table2D>();
  // index_nocase gives 0 when the word is absent and its position when found.
  if (!in.next_line(line) || index_nocase(line.substr(0, 80), "2Dtable") == 0)
    wrong_string(in, line, "the first line must hold the word 2Dtable");

  if (!in.next_line(line)) wrong_string(in, line, "the line of node counts is missing");
  {
    // Only the first 80 characters count; words are split on blanks, tabs and carriage returns.
    const std::string l2 = line.substr(0, std::min<std::size_t>(line.size(), 80));
    std::vector<std::string> words;
    std::size_t p = 0;
    while (p < l2.size()) {
      while (p < l2.size() && (l2[p] == ' ' || l2[p] == '\t' || l2[p] == '\r')) ++p;
      const std::size_t q = p;
      while (p < l2.size() && l2[p] != ' ' && l2[p] != '\t' && l2[p] != '\r') ++p;
      if (p > q) words.push_back(l2.substr(q, p - q));
    }
    double counts[4] = {0, 0, 0, 0};  // nx, ny, nr, nz
    bool found[4] = {false, false, false, false};
    static constexpr const char* kKeys[4] = {"nx", "ny", "nr", "nz"};
    // Only words 0 to 3 are read as two key-value pairs; a key matches when it occurs in the word,
    // tried in the order nx, ny, nr, nz, and the value is rounded to an integer.
    for (std::size_t w = 0; w + 1 < words.size() && w < 4; w += 2) {
      for (int k = 0; k < 4; ++k) {
        if (index_nocase(words[w], kKeys[k]) == 0) continue;
        const auto v = parse_real_item(words[w + 1]);
        if (!v) wrong_string(in, line, "the value '" + words[w + 1] + "' of " + words[w] + " is not a number");
        counts[k] = std::round(*v);
        found[k] = true;
        break;
      }
    }
    // nx gives coord 1, else ny gives 2, else nr gives 3; with none of them nu stays 0.
    double nu = 0.0;
    if (found[0]) {
      t->coord = 1, nu = counts[0];
    } else if (found[1]) {
      t->coord = 2, nu = counts[1];
    } else {
      t->coord = 3, nu = counts[2];
    }
    const double nz = found[3] ? counts[3] : 0.0;
    // The product is 0 when either count is absent or given as 0.
    if (nu * nz == 0.0) wrong_string(in, line, "give two pairs: nr (or nx, ny) and nz with their node counts");
    // Example: nr 2 nz 50 is refused; negative counts fail here too.
    if (nu < 3.0 || nz < 3.0)
      wrong_string(in, line, fmt::format("{} x {} nodes: each coordinate needs at least 3", nu, nz));
    // Each node takes two values, so nr 100 nz 200 needs 40000 of the kTable2DValues shared by
    // both slots.
    if (nu > kTable2DMaxNodes || nz > kTable2DMaxNodes || 2.0 * nu * nz > kTable2DValues)
      wrong_string(in, line,
                   fmt::format("{} x {} nodes exceed the capacity of {} nodes per coordinate and {} "
                               "values (two per node) for both tables",
                               nu, nz, kTable2DMaxNodes, kTable2DValues));
    t->nu = static_cast<int>(nu);
    t->nz = static_cast<int>(nz);
  }

  if (!in.next_line(line)) wrong_string(in, line, "the heading line is missing");
  {
    const std::string l3 = line.substr(0, std::min<std::size_t>(line.size(), 80));
    int kind = 0;
    // Ez gives kind 1, Hz or Bz kind 2; later tests win, so a heading naming Ez and Bz gives kind
    // 2.
    if (index_nocase(l3, "ez") > 0) kind = 1;
    if (index_nocase(l3, "hz") > 0) kind = 2;
    if (index_nocase(l3, "bz") > 0) kind = 2;
    if (kind == 0) wrong_string(in, line, "the heading must name the field: Ez, Hz or Bz");
    t->field_kind = kind;
  }

  // Data lines: row b (z node b) holds the nu transverse nodes in order.
  // Every row repeats the transverse nodes of the first, every line of a
  // row its z node; the nodes form equally spaced grids, the field values
  // are finite, and no data line follows the last node.
  const int nu = t->nu, nz = t->nz;
  // The transverse plane fills the first nu nz values and the longitudinal plane the next; within
  // each, row b node a sits at b nu + a.
  t->values.assign(static_cast<std::size_t>(2) * nu * nz, 0.0);
  // Line numbers and texts are kept so that a grid fault found after a row or after the table can
  // quote its own line.
  std::vector<double> u(nu), z(nz);
  std::vector<int> u_line(nu), z_line(nz);         // lines of the first row and of each row's start
  std::vector<std::string> u_text(nu), z_text(nz);
  for (int b = 0; b < nz; ++b) {
    for (int a = 0; a < nu; ++a) {
      bool got = false;
      // Lines without items are skipped; each data line yields four reals.
      while (in.next_line(line)) {
        FreeLine fl(line, in.name(), in.line_number());
        if (fl.at_end()) continue;
        const double uu = fl.read_real();
        const double zz = fl.read_real();
        const double f[2] = {fl.read_real(), fl.read_real()};
        for (int c = 0; c < 2; ++c)
          if (!table_value_ok(f[c]))
            wrong_string(in, line,
                         fmt::format("column {}, the {} field {} is beyond +-{:g}", c + 3,
                                     c == 0 ? "transverse" : "longitudinal", f[c], kTableMaxFieldValue),
                         " every field value of a table must be finite and within that bound");
        t->values[static_cast<std::size_t>(b) * nu + a] = f[0];
        t->values[static_cast<std::size_t>(nu) * nz + static_cast<std::size_t>(b) * nu + a] = f[1];
        // The first row defines the transverse nodes; each later row must repeat them within
        // same_node at the spacing of u nodes 0 and 1.
        if (b == 0) {
          u[a] = uu, u_line[a] = in.line_number(), u_text[a] = line;
        } else if (!same_node(uu, u[a], u[1] - u[0])) {
          wrong_string(in, line,
                       fmt::format("column 1, u = {} cm where row {} repeats node {} of the first row, {} cm "
                                   "(line {})",
                                   uu, b + 1, a + 1, u[a], u_line[a]),
                       " every row of z holds the same transverse nodes: as many per row as the line of "
                       "node counts gives");
        }
        // The first line of a row sets its z; in row 0 no z spacing is known yet, so h is 0 and
        // the tolerance follows |z| alone.
        if (a == 0) {
          z[b] = zz, z_line[b] = in.line_number(), z_text[b] = line;
        } else if (!same_node(zz, z[b], b > 0 ? z[1] - z[0] : 0.0)) {
          wrong_string(in, line,
                       fmt::format("column 2, z = {} cm within row {}, which began with z = {} cm (line {})",
                                   zz, b + 1, z[b], z_line[b]),
                       " the lines of one row share their z node: as many per row as the line of node "
                       "counts gives");
        }
        got = true;
        break;
      }
      // Fewer data lines than nu nz; b nu + a counts the lines read before the file ended.
      if (!got)
        fatal({" number of the data string in 2D table  .ne. Nr*Nz",
               fmt::format(" {}: {} data lines for {} x {} nodes", in.name(), b * nu + a, nu, nz)},
              true);
    }
    // The u grid is checked once the first row is complete, the z grid after all rows.
    if (b == 0)
      if (const GridFault f = grid_fault(u.data(), nu))
        wrong_string(in.name(), u_line[f.node], u_text[f.node],
                     fmt::format("column 1, u node {} = {} cm {}", f.node + 1, f.value, f.why), kGridRule);
  }
  if (const GridFault f = grid_fault(z.data(), nz))
    wrong_string(in.name(), z_line[f.node], z_text[f.node],
                 fmt::format("column 2, z node {} = {} cm {}", f.node + 1, f.value, f.why), kGridRule);
  // After the last node, a line whose first item reads as a number is refused; other lines are
  // ignored.
  while (in.next_line(line)) {
    FreeLine fl(line, in.name(), in.line_number());
    double first = 0.0;
    if (fl.read_reals_counting(&first, 1) == 1)
      wrong_string(in, line,
                   fmt::format("a data line after the {} x {} = {} nodes that the line of node counts gives",
                               nu, nz, nu * nz),
                   " the node counts must match the data lines");
  }
  // Grid first node, spacing and last node of both axes are kept for later lookups.
  t->u1 = u[0];
  t->du = u[1] - u[0];
  t->u_last = u[nu - 1];
  t->z1 = z[0];
  t->hz = z[1] - z[0];
  t->z_last = z[nz - 1];
  return t;
}

// Parsed only when no 2D| entry exists for this path or the file changed since it was stored.
std::shared_ptr<const Table2D> load_2d(FieldTablesContext& sim, const std::string& name) {
  const FileId id = identify(sim, name);
  const std::string key = "2D|" + id.path;
  FieldTables& ft = sim.field_tables;
  if (const CachedTable* e = cached(ft, key, id)) return e->t2;
  auto t = parse_2d(sim, name);
  store(ft, key, id).t2 = t;
  return t;
}

// Slot 2 must fit in kTable2DValues together with the table now in slot 1; slot 1 is installed
// without that check.
void install_2d(FieldTablesContext& sim, std::shared_ptr<const Table2D> t, int m, const std::string& name) {
  FieldTables& ft = sim.field_tables;
  if (m == 2) {
    const int used = ft.table2d[1] ? ft.table2d[1]->footprint() : 0;
    if (used + t->footprint() > kTable2DValues)
      fatal({fmt::format(" {}: the second 2-D table needs {} values, but only {} of the {} are left "
                         "after the first",
                         name, t->footprint(), kTable2DValues - used, kTable2DValues)},
            true);
  }
  // The slot shares the table with its cache entry.
  ft.table2d[static_cast<std::size_t>(m)] = std::move(t);
}

}  // namespace

// Only slots 1 and 2 exist; the file name is built from n alone, whatever the slot.
void read_2Dtable(FieldTablesContext& sim, std::int32_t n, std::int32_t m) {
  if (m != 1 && m != 2) fatal(fmt::format(" 2-D table slot {} does not exist (1 or 2)", m), true);
  const std::string name = table_file_name(sim, "eh_EMS.#", n);
  read_element_table(sim, name, sim.state.ipos, [&] {
    install_2d(sim, load_2d(sim, name), m, name);
  });
}

// An RF table: six components, mirror flags read, and the second header real taken as aperture
// radius.
void read_eh_MWS(FieldTablesContext& sim, std::int32_t n) {
  const std::string name = table_file_name(sim, "eh_MWS.#", n);
  read_element_table(sim, name, sim.state.ipos, [&] {
    const FileId id = identify(sim, name);
    const std::string key = "MWS|" + id.path;
    FieldTables& ft = sim.field_tables;
    std::shared_ptr<const Table3D> t;
    if (const CachedTable* e = cached(ft, key, id)) {
      t = e->t3;
    } else {
      UnformattedIn in(sim.units, name);
      t = load_3d(in, 0, 6, true, true);
      // The header replaces APER(n) and NCELLS(n): the ranges velmo.dat
      // allows for them.
      if (!input_range::within(t->head_2, 0.0, input_range::kMaxOffset))
        fatal({fmt::format(" input error in {} record 1: aperture radius {} cm", name, t->head_2),
               fmt::format(" it replaces APER({}) and must lie in [0, {:g}] cm", n, input_range::kMaxOffset)},
              true);
      if (!input_range::within(t->head_int, 0.0, input_range::kMaxStepCount))
        fatal({fmt::format(" input error in {} record 1: {} cells", name, t->head_int),
               fmt::format(" the count replaces NCELLS({}) and must lie in [0, {:g}]", n,
                           input_range::kMaxStepCount)},
              true);
      // Only a table whose header passed the range checks is stored.
      store(ft, key, id).t3 = t;
    }
    // APER(n) and NCELLS(n) are overwritten from the header on every call, from the cache as well.
    ft.field3d = t;
    sim.tables.APER[static_cast<std::size_t>(n)] = t->head_2;
    sim.tables.NCELLS[static_cast<std::size_t>(n)] = t->head_int;
  });
}

// table_kind is part of the key because one file reads as E, B or both; a text file starting with
// 2Dtable is read as a 2-D table.
void read_eh_EMS(FieldTablesContext& sim, std::int32_t n) {
  const std::string name = table_file_name(sim, "eh_EMS.#", n);
  read_element_table(sim, name, sim.state.ipos, [&] {
    const FileId id = identify(sim, name);
    const int kind = sim.state.table_kind;
    const std::string key = fmt::format("EMS|{}|{}", id.path, kind);
    FieldTables& ft = sim.field_tables;
    const CachedTable* e = cached(ft, key, id);
    if (e == nullptr) {
      if (index_nocase(first_word(sim, name), "2Dtable") > 0) {
        auto t2 = load_2d(sim, name);
        // Stored without counting a read: load_2d already counted its own entry for this file.
        CachedTable& s = store(ft, key, id, false);
        s.t2 = std::move(t2);
        e = &s;
      } else {
        UnformattedIn in(sim.units, name);
        auto t = std::make_shared<Table3D>();
        read_header(in, *t, true);
        // A header integer above 0 forces E and B, whatever table_kind asks.
        int k = kind;
        if (t->head_int > 0) k = kKindEB;
        if (k < kKindE || k > kKindEB)
          fatal({fmt::format(" {}: table kind {} is not 0 (E), 1 (B) or 2 (E and B)", name, k)}, true);
        if (k == kKindEB && (t->sym[0] == 1 || t->sym[1] == 1 || t->sym[2] == 1))
          fatal({fmt::format(" input error in {} record 2: mirror flags {} {} {} on a table of E and B", name,
                             t->sym[0], t->sym[1], t->sym[2]),
                 " a static table of both fields has no sign rules for its mirrored half: give the full "
                 "table with flags 0"},
                true);
        // B alone takes components 3 to 5; E and E-and-B start at 0, the latter with six
        // components.
        t->first_comp = (k == kKindB) ? 3 : 0;
        t->ncomp = (k == kKindEB) ? 6 : 3;
        read_components(in, *t, true);
        CachedTable& s = store(ft, key, id);
        s.t3 = std::move(t);
        e = &s;
      }
    }
    // A 2-D table is accepted only for element types 11 and 16; it switches IAXIAL to 1 and fills
    // slot 1.
    if (e->t2) {
      // Only deck and einz switch their field to a 2-D table; any other
      // element would take its field from whatever 3-D table was loaded last.
      const int itype = sim.state.itype;
      if (itype != 11 && itype != 16)
        fatal({fmt::format(" {}: a 2-D table (first word 2Dtable) serves deck and einz elements only", name),
               fmt::format(" {} (type {}) needs a 3-D table", element_label(sim, sim.state.ipos), itype)},
              true);
      sim.state.IAXIAL = 1;
      install_2d(sim, e->t2, 1, name);
      return;
    }
    // A header integer above 0 sets table_kind to E and B on every call, cached ones included.
    if (e->t3->head_int > 0) sim.state.table_kind = kKindEB;
    ft.field3d = e->t3;
  });
}

// The sign of n is ignored and the name gets no TABLE_DIR; flags are not read, so z must run
// symmetrically. The table is returned, not installed.
std::shared_ptr<const Table3D> read_ebfld_table(FieldTablesContext& sim, std::int32_t n) {
  const std::string name = numbered_name("eh_EMS.#", n < 0 ? -n : n, 2);
  return read_element_table(sim, name, sim.state.ipos, [&]() -> std::shared_ptr<const Table3D> {
    const FileId id = identify(sim, name);
    const std::string key = "EBF|" + id.path;
    FieldTables& ft = sim.field_tables;
    if (const CachedTable* e = cached(ft, key, id)) return e->t3;
    UnformattedIn in(sim.units, name);
    auto t = load_3d(in, 0, 6, false);
    store(ft, key, id).t3 = t;
    return t;
  });
}

// ---------------------------------------------------------------- solenoid

namespace {

// The log lists name, effective lengths and peak, then one row per sample: L = 20 cm with nbz = 5
// gives h = 5 cm and z = 0, 5, ..., 20.
void write_solenoid_listing(FieldTablesContext& sim, const AxisTable& t, const std::string& name) {
  Units& u = sim.units;
  u.write(kScreenUnit, "");
  write_checked(sim, kUnitLog, "(20X,A,A12,A)", {" *", name, "* "});
  write_checked(sim, kUnitLog, "(A20,F12.6,A8)", {" heff_B1=", t.heff_B1, " cm     "});
  write_checked(sim, kUnitLog, "(A20,F12.6,A8)", {" heff_B2=", t.heff_B2, " cm     "});
  write_checked(sim, kUnitLog, "(A20,F12.6,A8)", {"    Bmax=", t.Bmax, " rel. u."});
  u.write(kUnitLog, "");
  write_checked(sim, kUnitLog, "(3X,A5,3X,14X,A1,13X,A2,12X,A3,11X,A4,10X,A5)",
                  {"z, cm", "B", "B'", "B''", "B'''", "B''''"});
  const FortranFormat row("(F11.5,6D15.5)");
  const double h = t.L / (t.nbz - 1);
  for (int i = 0; i < t.nbz; ++i)
    write_checked(sim, kUnitLog, row,
                    {i * h, t.col[0][i], t.col[1][i], t.col[2][i], t.col[3][i], t.col[4][i]});
}

std::shared_ptr<const AxisTable> parse_solenoid(FieldTablesContext& sim, const std::string& name, double L,
                                                std::vector<double>& raw_even) {
  // Free format: the count nbz, then nbz samples and nothing after them.
  FreeStream in(sim.units, name);
  const std::int32_t nbz = in.read_int();
  if (nbz > kAxisSamples)
    fatal({format_records("(A,I5)", {"nbz=", nbz}).front(), list_directed({"check ", name}),
           list_directed({"number of the data point nbz > NSTmax=800"})},
          true);
  // At least two samples are needed, since the spacing is L / (nbz - 1).
  if (nbz < 2)
    fatal({fmt::format(" input error in {}: nbz = {} samples; a solenoid table needs at least 2", name, nbz)},
          true);
  // The negated test also refuses a NaN length.
  if (!(L > 0.0))
    fatal({fmt::format(" {}: a solenoid table needs an element length above 0 cm, not {}", name, L)}, true);
  auto t = std::make_shared<AxisTable>();
  t->L = L;
  t->nbz = nbz;
  t->samples.resize(static_cast<std::size_t>(nbz));
  int first_line = 0;
  for (int i = 0; i < nbz; ++i) {
    const double s = in.read_real();
    if (i == 0) first_line = in.line_number();
    if (!table_value_ok(s))
      fatal({fmt::format(" input error in {} line {}: sample {} of the field is {}", name, in.line_number(),
                         i + 1, s),
             fmt::format(" every sample must be finite and within +-{:g}", kTableMaxFieldValue)},
            true);
    t->samples[static_cast<std::size_t>(i)] = s;
  }
  // Any number after the last sample stops the read.
  if (!in.at_end()) {
    const double extra = in.read_real();
    fatal({fmt::format(" input error in {} line {}: a number {} after the nbz = {} samples", name,
                       in.line_number(), extra, nbz),
           " the count at the start of the file must match the samples that follow it"},
          true);
  }

  // Peak sample (the later one on equal magnitudes) and the effective
  // lengths of B and B^2 from spline integrals over [0, L].
  for (double s : t->samples)
    if (std::abs(s) >= std::abs(t->Bmax)) t->Bmax = s;
  // The effective lengths are measured in units of the peak field.
  if (t->Bmax == 0.0)
    fatal({fmt::format(" input error in {} lines {}..{}: all nbz = {} samples of the field are 0", name,
                       first_line, in.line_number(), nbz),
           " a solenoid table needs a field: at least one sample other than 0"},
          true);
  // Samples are spaced evenly over [0, L] and squared for the B^2 integral.
  std::vector<double> zs(static_cast<std::size_t>(nbz)), sq(static_cast<std::size_t>(nbz));
  for (int i = 0; i < nbz; ++i) {
    zs[i] = i * L / (nbz - 1);
    sq[i] = t->samples[i] * t->samples[i];
  }
  CubicSpline sp;
  DCSINT(sim, nbz, zs, t->samples, sp);
  // heff_B1 = |integral of B| / Bmax and heff_B2 = integral of B^2 / Bmax^2; a uniform B = 2 over
  // L = 10 cm gives 20 / 2 = 10 cm and 40 / 4 = 10 cm.
  t->heff_B1 = std::abs(DCSITG(sim, 0.0, L, sp.nintv(), sp) / t->Bmax);
  DCSINT(sim, nbz, zs, sq, sp);
  t->heff_B2 = DCSITG(sim, 0.0, L, sp.nintv(), sp) / (t->Bmax * t->Bmax);
  // solenoid_table_derivs fills the derivative columns and raw_even.
  solenoid_table_derivs(sim, *t, raw_even);
  return t;
}

}  // namespace

// L enters the key with 17 significant digits, so one file at another length is a separate entry;
// the axis table is installed on every call.
void read_solenoid_table(FieldTablesContext& sim, double L, std::int32_t n, bool effects) {
  const std::string name = table_file_name(sim, "solenoid.#", n);
  FieldTables& ft = sim.field_tables;
  const CachedTable* e = read_element_table(sim, name, sim.state.ipos, [&]() -> const CachedTable* {
    const FileId id = identify(sim, name);
    const std::string key = fmt::format("SOL|{}|{:.17g}", id.path, L);
    if (const CachedTable* c = cached(ft, key, id)) return c;
    std::vector<double> raw;
    auto t = parse_solenoid(sim, name, L, raw);
    CachedTable& s = store(ft, key, id);
    s.axis = std::move(t);
    s.raw_even = std::move(raw);
    return &s;
  });
  ft.axis_table = e->axis;
  // Without effects, only the installation takes place.
  if (!effects) return;
  // The effects of a read: fort.137 for an even count, the listing.
  if (!e->raw_even.empty()) {
    const FortranFormat f("(F12.5,6D15.5)");
    const int nraw = static_cast<int>(e->raw_even.size());
    // Unit 137 gets the raw_even values at z = i L / (nraw - 1).
    for (int i = 0; i < nraw; ++i)
      write_checked(sim, 137, f, {i * L / (nraw - 1), e->raw_even[i]});
  }
  // The listing is written only in pass 1 when dev_field is above 0.
  if (sim.state.ipass == 1 && sim.state.dev_field > 0) write_solenoid_listing(sim, *e->axis, name);
}

// ---------------------------------------------------------------- table_cache

bool recall_type_table(FieldTablesContext& sim, int itype, std::int32_t n, double L) {
  // A hit needs n above 0, equal both to the type's recorded table_cache and to the stored number,
  // and for an axis table the same L exactly; only non-null parts are reinstalled, along with
  // IAXIAL.
  TypeTable& tt = sim.field_tables.by_type[static_cast<std::size_t>(itype)];
  if (n <= 0 || n != sim.type_rec.table_cache[static_cast<std::size_t>(itype)] || tt.number != n)
    return false;
  if (tt.axis && tt.L != L) return false;
  FieldTables& ft = sim.field_tables;
  if (tt.t3) ft.field3d = tt.t3;
  if (tt.t2) ft.table2d[1] = tt.t2;
  if (tt.axis) ft.axis_table = tt.axis;
  sim.state.IAXIAL = tt.iaxial;
  return true;
}

// Type 2 keeps the axis table and no 3-D table; other types keep the current 3-D table; slot 1 of
// the 2-D tables is kept only when IAXIAL is 1.
void remember_type_table(FieldTablesContext& sim, int itype, std::int32_t n, double L) {
  FieldTables& ft = sim.field_tables;
  TypeTable& tt = ft.by_type[static_cast<std::size_t>(itype)];
  sim.type_rec.table_cache[static_cast<std::size_t>(itype)] = n;
  tt.number = n;
  tt.L = L;
  tt.iaxial = sim.state.IAXIAL;
  tt.t3 = (itype == 2) ? nullptr : ft.field3d;
  tt.t2 = sim.state.IAXIAL == 1 ? ft.table2d[1] : nullptr;
  tt.axis = (itype == 2) ? ft.axis_table : nullptr;
}

// ---------------------------------------------------------------- other readers

std::shared_ptr<const void> load_through_cache(
    FieldTablesContext& sim, const std::string& name, const std::string& what,
    const std::function<std::shared_ptr<const void>()>& read) {
  // The key joins what and the resolved path; read runs only on a miss or a changed file, and its
  // result is kept as the entry's other.
  return read_element_table(sim, name, sim.state.ipos, [&] {
    const FileId id = identify(sim, name);
    const std::string key = what + "|" + id.path;
    FieldTables& ft = sim.field_tables;
    if (const CachedTable* e = cached(ft, key, id)) return e->other;
    std::shared_ptr<const void> t = read();
    store(ft, key, id).other = t;
    return t;
  });
}

}  // namespace linac
