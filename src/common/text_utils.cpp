/*
 * Case-blind text helpers for record names and messages. upper_ascii folds a..z to A..Z one
 * character at a time, and compare_nocase and index_nocase are built on that folding.
 * nearest_names ranks candidates with a restricted edit distance that counts a swap of neighbours
 * as one edit. numbered_name, vrand_name and buncher_table_name stop the run through fatal before
 * they would build a name with a non-digit.
 */
#include "common/text_utils.hpp"

#include <algorithm>
#include <numeric>

#include "platform/fatal.hpp"

namespace linac {

// s must hold at least one character; going through unsigned char keeps bytes above 127 positive,
// in 128..255.
std::int32_t ascii_code(std::string_view s) { return static_cast<unsigned char>(s[0]); }

std::int32_t upper_ascii(std::string_view s) {
  std::int32_t c = ascii_code(s);
  // Only 97..122 are shifted by 32, so bytes outside ASCII letters compare by their raw code.
  return (c >= 97 && c <= 122) ? c - 32 : c;
}

std::int32_t compare_nocase(std::string_view a, std::string_view b) {
  // An empty text equals only another empty one, so ("", "  ") gives -1 while ("a", "a  ") gives
  // 0.
  if (a.empty() || b.empty()) {
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
  }
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    std::int32_t ca = upper_ascii(a.substr(k, 1));
    std::int32_t cb = upper_ascii(b.substr(k, 1));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  // Rest of the longer text against blanks.
  const bool a_longer = a.size() > b.size();
  std::string_view rest = a_longer ? a.substr(n) : b.substr(n);
  for (char ch : rest) {
    std::int32_t c = static_cast<unsigned char>(ch);
    if (c == 32) continue;
    if (a_longer) return c < 32 ? -1 : 1;
    return c < 32 ? 1 : -1;
  }
  return 0;
}

std::int32_t index_nocase(std::string_view str, std::string_view key) {
  if (str.empty() || key.empty() || key.size() > str.size()) return 0;
  const std::int32_t first = upper_ascii(key);
  // Both slices passed to compare_nocase have the same length, so the blank rule never applies;
  // ("Drift", "IF") matches at p = 2 and returns 3.
  for (std::size_t p = 0; p + key.size() <= str.size(); ++p) {
    if (upper_ascii(str.substr(p, 1)) != first) continue;
    if (key.size() == 1) return static_cast<std::int32_t>(p + 1);
    if (compare_nocase(str.substr(p + 1, key.size() - 1), key.substr(1)) == 0)
      return static_cast<std::int32_t>(p + 1);
  }
  return 0;
}

std::string trimmed(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && s[e - 1] == ' ') --e;
  return std::string(s.substr(0, e));
}

std::string int_to_2digits(std::int32_t n) {
  // 7 gives t = 0 and u = 7, so "07"; the mask keeps each code within one byte.
  std::int32_t t = n / 10;
  std::int32_t u = n - 10 * t;
  std::string s(2, ' ');
  s[0] = static_cast<char>(static_cast<unsigned char>((48 + t) & 0xff));
  s[1] = static_cast<char>(static_cast<unsigned char>((48 + u) & 0xff));
  return s;
}

std::string int_to_3digits(std::int32_t n) {
  // 42 gives h = 0, r = 42, t = 4 and u = 2, so "042".
  std::int32_t h = n / 100;
  std::int32_t r = n - 100 * h;
  std::int32_t t = r / 10;
  std::int32_t u = r - 10 * t;
  std::string s(3, ' ');
  s[0] = static_cast<char>(static_cast<unsigned char>((48 + h) & 0xff));
  s[1] = static_cast<char>(static_cast<unsigned char>((48 + t) & 0xff));
  s[2] = static_cast<char>(static_cast<unsigned char>((48 + u) & 0xff));
  return s;
}

std::size_t edit_distance_nocase(std::string_view a, std::string_view b) {
  // Folds to lower case, where upper_ascii folds to upper; for equality between two letters the
  // result is the same.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  const std::size_t n = a.size(), m = b.size();
  // Three rows of the distance table: d(i-2, .), d(i-1, .), d(i, .).
  std::vector<std::size_t> before(m + 1), prev(m + 1), row(m + 1);
  // prev starts as row 0: the distance from the empty prefix of a to each prefix of b is its
  // length.
  std::iota(prev.begin(), prev.end(), std::size_t{0});
  for (std::size_t i = 1; i <= n; ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const bool same = fold(a[i - 1]) == fold(b[j - 1]);
      // Deletion, insertion and replacement, each costing 1, and a matching character costs 0.
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
      // A swap of two neighbours costs 1 from d(i-2, j-2); this is why before must keep row i-2.
      if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1]))
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // The two swaps rotate the three rows without copying: prev becomes row i, before becomes row
    // i-1, and row holds stale values that the next pass overwrites.
    std::swap(before, prev);
    std::swap(prev, row);
  }
  // With an empty a the loop never runs, and prev[m] = m.
  return prev[m];
}

std::vector<std::string_view> nearest_names(std::string_view word, std::span<const std::string_view> names,
                                            std::size_t count) {
  // A word that a name begins with is that name cut short ("dr" of drift):
  // one edit from it, however many letters were cut.
  auto begins = [word](std::string_view name) {
    // The word must be strictly shorter and equal, ignoring case, to the name's first letters; a
    // word equal to the whole name already scores 0.
    return !word.empty() && word.size() < name.size() && edit_distance_nocase(word, name.substr(0, word.size())) == 0;
  };
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // distance, place in `names`
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::size_t d = edit_distance_nocase(word, names[k]);
    // "dr" against "drift" scores 3 by edits but is capped to 1.
    ranked.emplace_back(begins(names[k]) ? std::min<std::size_t>(d, 1) : d, k);
  }
  // Being stable, the sort keeps the input order among names at equal distance.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string_view> out;
  for (std::size_t k = 0; k < ranked.size() && k < count; ++k) out.push_back(names[ranked[k].second]);
  return out;
}

std::string name_list(std::span<const std::string_view> names) {
  std::string s;
  for (const std::string_view n : names) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return s;
}

std::string numbered_name(std::string_view stem, std::int32_t n, int digits) {
  const std::int32_t top = digits == 2 ? 99 : 999;
  // Any digits other than 2 is taken as 3 here, for the bound and for the formatting.
  if (n < 0 || n > top)
    fatal(" file number " + std::to_string(n) + " for " + std::string(stem) + " is outside 0.." +
          std::to_string(top));
  return std::string(stem) + (digits == 2 ? int_to_2digits(n) : int_to_3digits(n));
}

// Seed 7 gives "vrand_007.dat".
std::string vrand_name(std::int32_t seed) { return numbered_name("vrand_", seed, 3) + ".dat"; }

std::string buncher_table_name(std::int32_t k) {
  if (k < 0 || k > 9)
    fatal(" buncher table number " + std::to_string(k) + " is outside 0..9");
  // k = 3 gives "MHBrz.#03".
  return std::string("MHBrz.#0") + static_cast<char>(ascii_code("0") + k);
}

std::string table_dir_name(std::string_view table_dir, std::string_view name) {
  // b is npos for an empty or all-blank text, and then e is never used.
  std::size_t b = table_dir.find_first_not_of(' ');
  std::size_t e = table_dir.find_last_not_of(' ');
  if (b == std::string_view::npos) return std::string(name);
  std::string_view dir = table_dir.substr(b, e - b + 1);
  // No separator is added, so " tables/ " gives "tables/" followed by the name.
  if (dir.size() <= 1) return std::string(name);
  return std::string(dir) + std::string(name);
}

}  // namespace linac
