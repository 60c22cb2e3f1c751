/*
 * Draws onto an in-memory RGB24 image surface of cairo: lines, rectangles and text go through
 * cairo with antialiasing off, while single pixels, dot batches and saved areas are written
 * straight into the surface's pixel rows. Each direct write flushes the surface first and marks it
 * dirty afterwards, so cairo and the raw memory agree. set_clip keeps the clip both as integer
 * fields, which the direct writes check, and as cairo's own clip. move_to, line_to and draw_text
 * share the current point cur_x_, cur_y_. write_png encodes the surface into a fresh temporary
 * file and renames it over the target.
 */
#include "platform/cairo_canvas.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/units.hpp"

namespace linac {

// Owns the cairo surface and context, both released in the destructor; ascent is set by set_font.
struct CairoCanvas::Impl {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  double ascent = 0.0;  // of the current font, pixels
};

namespace {

// An RGB24 pixel word 0x00RRGGBB: r = 1, g = 2, b = 3 gives 0x00010203.
std::uint32_t pack(Rgb c) {
  return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | std::uint32_t{c.b};
}

// pack of a dot's colour from one load of the word its three bytes begin
// (the fourth byte, padding, is masked out).
inline std::uint32_t pack_word(const Dot& d) {
  // The offset read below is right only under this layout, so a change to Dot stops the build
  // instead of reading the wrong bytes.
  static_assert(sizeof(Dot) == 12 && offsetof(Dot, c) == 8 && sizeof(Rgb) == 3);
  std::uint32_t v = 0;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&d) + offsetof(Dot, c), sizeof v);
  // Byte 0 of the loaded word (r on a little-endian host) goes to bits 16..23, byte 1 stays at
  // 8..15 and byte 2 goes to 0..7; the fourth byte is dropped.
  return ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu);
}

void source(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// Liang-Barsky: cuts the segment (x0, y0)-(x1, y1) to the box; false when
// nothing of it lies inside.
bool cut_segment(double& x0, double& y0, double& x1, double& y1, double bx1, double by1,
                 double bx2, double by2) {
  // A point is x0 + t dx; p and q belong to the left, right, top and bottom edges. Entering edges
  // (p < 0) raise t0 and leaving edges lower t1. Example: (-10, 0)-(10, 0) in the box 0..5 gives
  // t0 = 0.5 and t1 = 0.75, so the segment is cut to (0, 0)-(5, 0).
  const double dx = x1 - x0, dy = y1 - y0;
  double t0 = 0.0, t1 = 1.0;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - bx1, bx2 - x0, y0 - by1, by2 - y0};
  for (int i = 0; i < 4; ++i) {
    // A segment parallel to an edge is dropped when it lies outside that edge (q < 0) and kept
    // otherwise.
    if (p[i] == 0.0) {
      if (q[i] < 0.0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0.0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  // The new start is held in ax, ay because x1 and y1 are computed from the old x0 and y0.
  const double ax = x0 + t0 * dx, ay = y0 + t0 * dy;
  x1 = x0 + t1 * dx;
  y1 = y0 + t1 * dy;
  x0 = ax;
  y0 = ay;
  return true;
}

}  // namespace

CairoCanvas::CairoCanvas(int width, int height)
    : impl_(std::make_unique<Impl>()), width_(width), height_(height) {
  impl_->surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  impl_->cr = cairo_create(impl_->surface);
  cairo_t* cr = impl_->cr;
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr, 1.0);
  // Square caps draw both end pixels of a line through pixel centres.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
  // width_ and height_ are set in the initialiser list, so set_clip can bound the clip to the
  // whole surface here.
  set_clip(0, 0, width - 1, height - 1);
  set_font("t'Arial'h14w6");
}

CairoCanvas::~CairoCanvas() {
  cairo_destroy(impl_->cr);
  cairo_surface_destroy(impl_->surface);
}

// No bounds check: y must lie in 0..height_-1. Rows are stride bytes apart.
std::uint32_t* CairoCanvas::row(int y) {
  unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  const int stride = cairo_image_surface_get_stride(impl_->surface);
  return reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
}

// Example: "t'Arial'h14w6" gives face Arial, h = 14, w = 6. An h or w with no digits reads as 0,
// which the max below raises to 1. An unclosed quote stops parsing and keeps what was read. Other
// letters are skipped, except i, which sets italic.
void CairoCanvas::set_font(std::string_view option) {
  // t'face'hNNwNN[i]
  std::string face = "Arial";
  double h = 14.0, w = 6.0;
  bool italic = false;
  std::size_t i = 0;
  while (i < option.size()) {
    const char c = option[i];
    if ((c == 't' || c == 'T') && i + 1 < option.size() && option[i + 1] == '\'') {
      const std::size_t end = option.find('\'', i + 2);
      if (end == std::string_view::npos) break;
      face = std::string(option.substr(i + 2, end - i - 2));
      i = end + 1;
    } else if (c == 'h' || c == 'H' || c == 'w' || c == 'W') {
      std::size_t j = i + 1;
      double v = 0.0;
      while (j < option.size() && option[j] >= '0' && option[j] <= '9') v = v * 10.0 + (option[j++] - '0');
      if (c == 'h' || c == 'H') h = v; else w = v;
      i = j;
    } else {
      if (c == 'i' || c == 'I') italic = true;
      ++i;
    }
  }
  // The GreekC face is drawn with Arial; draw_text then maps F and s to Greek letters.
  greek_ = face == "GreekC";
  const char* family = greek_ ? "Arial" : face.c_str();
  cairo_t* cr = impl_->cr;
  cairo_select_font_face(cr, family, italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                         CAIRO_FONT_WEIGHT_NORMAL);
  // A font of cell height h has an em of about 0.87 h; its digits are about
  // 0.55 em wide, so w pixels of mean width ask for an em of w / 0.55.
  cairo_matrix_t m;
  // For w = 6 and h = 14 this gives an em of about 10.9 pixels across and 12.2 pixels high.
  cairo_matrix_init_scale(&m, std::max(1.0, w) / 0.55, std::max(1.0, h) * 0.87);
  cairo_set_font_matrix(cr, &m);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  // Rounded so that text drawn at a whole-pixel top lands its baseline on a whole pixel too.
  impl_->ascent = std::round(fe.ascent);
}

// The clip is lifted between save and restore, so the whole surface takes bk_color_ and the clip
// comes back afterwards.
void CairoCanvas::clear() {
  cairo_t* cr = impl_->cr;
  cairo_save(cr);
  cairo_reset_clip(cr);
  source(cr, bk_color_);
  cairo_paint(cr);
  cairo_restore(cr);
}

void CairoCanvas::move_to(double x, double y) {
  cur_x_ = x;
  cur_y_ = y;
}

// The current point moves to the end even when nothing is drawn. The box reaches one pixel past
// the clip on each side, and cairo's clip removes that border.
void CairoCanvas::line_to(double x, double y) {
  double x0 = cur_x_, y0 = cur_y_, x1 = x, y1 = y;
  cur_x_ = x;
  cur_y_ = y;
  if (!cut_segment(x0, y0, x1, y1, clip_x1_ - 1.0, clip_y1_ - 1.0, clip_x2_ + 1.0, clip_y2_ + 1.0))
    return;
  cairo_t* cr = impl_->cr;
  source(cr, color_);
  // The half-pixel shift puts the path through pixel centres, so a line one unit wide covers
  // exactly one row or column.
  cairo_move_to(cr, x0 + 0.5, y0 + 0.5);
  cairo_line_to(cr, x1 + 0.5, y1 + 0.5);
  cairo_stroke(cr);
}

// Corners are inclusive: x1 = 2 and x2 = 5 fill 4 pixels across. The outline runs through pixel
// centres with butt caps, and the caps go back to square because line_to depends on them.
void CairoCanvas::rectangle(int mode, int x1, int y1, int x2, int y2) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  cairo_t* cr = impl_->cr;
  source(cr, color_);
  if (mode == kRectFilled) {
    cairo_rectangle(cr, x1, y1, x2 - x1 + 1, y2 - y1 + 1);
    cairo_fill(cr);
  } else {
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_rectangle(cr, x1 + 0.5, y1 + 0.5, x2 - x1, y2 - y1);
    cairo_stroke(cr);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  }
}

// cur_x_, cur_y_ is the top-left of the text, so the baseline is ascent pixels lower. The advance
// is rounded so the next piece of text starts on a whole pixel, and new_path drops the point that
// show_text leaves behind.
void CairoCanvas::draw_text(std::string_view text) {
  std::string s;
  for (const char c : text) {
    if (greek_ && c == 'F') s += "\xCF\x86";       // phi
    else if (greek_ && c == 's') s += "\xCF\x83";  // sigma
    else s += c;
  }
  cairo_t* cr = impl_->cr;
  source(cr, text_color_);
  cairo_move_to(cr, std::round(cur_x_), std::round(cur_y_) + impl_->ascent);
  cairo_text_extents_t te;
  cairo_text_extents(cr, s.c_str(), &te);
  cairo_show_text(cr, s.c_str());
  cairo_new_path(cr);
  cur_x_ = std::round(cur_x_ + te.x_advance);
}

// Only one pixel is marked dirty, so cairo refreshes only that one.
void CairoCanvas::set_pixel(int x, int y, Rgb c) {
  if (!inside_clip(x, y)) return;
  cairo_surface_flush(impl_->surface);
  row(y)[x] = pack(c);
  cairo_surface_mark_dirty_rectangle(impl_->surface, x, y, 1, 1);
}

void CairoCanvas::set_pixels(std::span<const Dot> dots) {
  cairo_surface_flush(impl_->surface);
  unsigned char* data = cairo_image_surface_get_data(impl_->surface);
  const std::ptrdiff_t stride = cairo_image_surface_get_stride(impl_->surface);
  // The clip in locals: the pixel stores could otherwise alias it. With
  // x1 <= x2, x lies in [x1, x2] exactly when x - x1, taken modulo 2^32,
  // is at most x2 - x1 (an empty place, x = kNoDot, lies far outside).
  const int x1 = clip_x1_, x2 = clip_x2_, y1 = clip_y1_, y2 = clip_y2_;
  // Example: clip x 10..20 gives w = 10. A dot at x = 5 gives 5 - 10, which wraps to 4294967291,
  // more than 10, so it is skipped; a dot at x = 15 gives 5 and is written. An empty clip writes
  // nothing.
  if (x1 <= x2 && y1 <= y2) {
    const std::uint32_t w = static_cast<std::uint32_t>(x2) - static_cast<std::uint32_t>(x1);
    const std::uint32_t h = static_cast<std::uint32_t>(y2) - static_cast<std::uint32_t>(y1);
    for (const Dot& d : dots)
      if (static_cast<std::uint32_t>(d.x) - static_cast<std::uint32_t>(x1) <= w &&
          static_cast<std::uint32_t>(d.y) - static_cast<std::uint32_t>(y1) <= h)
        reinterpret_cast<std::uint32_t*>(data + d.y * stride)[d.x] = pack_word(d);
  }
  // The whole surface is marked dirty because the dots can lie anywhere.
  cairo_surface_mark_dirty(impl_->surface);
}

// After clamping to the surface the clip can be empty (x2 < x1). cairo then gets a zero-size
// rectangle and set_pixels skips every dot.
void CairoCanvas::set_clip(int x1, int y1, int x2, int y2) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
  clip_x1_ = std::max(x1, 0);
  clip_y1_ = std::max(y1, 0);
  clip_x2_ = std::min(x2, width_ - 1);
  clip_y2_ = std::min(y2, height_ - 1);
  cairo_t* cr = impl_->cr;
  cairo_reset_clip(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, clip_x1_, clip_y1_, std::max(0, clip_x2_ - clip_x1_ + 1),
                  std::max(0, clip_y2_ - clip_y1_ + 1));
  cairo_clip(cr);
}

// Slots outside 0..kSavedAreas-1 are ignored. Corners are clamped but not swapped, so x1 > x2
// saves an empty area (w = 0).
void CairoCanvas::save_area(int slot, int x1, int y1, int x2, int y2) {
  if (slot < 0 || slot >= kSavedAreas) return;
  Area& a = areas_[static_cast<std::size_t>(slot)];
  x1 = std::clamp(x1, 0, width_ - 1);
  x2 = std::clamp(x2, 0, width_ - 1);
  y1 = std::clamp(y1, 0, height_ - 1);
  y2 = std::clamp(y2, 0, height_ - 1);
  a.w = std::max(0, x2 - x1 + 1);
  a.h = std::max(0, y2 - y1 + 1);
  a.px.assign(static_cast<std::size_t>(a.w) * static_cast<std::size_t>(a.h), 0);
  cairo_surface_flush(impl_->surface);
  for (int j = 0; j < a.h; ++j)
    std::memcpy(a.px.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(a.w),
                row(y1 + j) + x1, static_cast<std::size_t>(a.w) * sizeof(std::uint32_t));
}

void CairoCanvas::put_area(int slot, int x, int y) {
  if (slot < 0 || slot >= kSavedAreas) return;
  const Area& a = areas_[static_cast<std::size_t>(slot)];
  cairo_surface_flush(impl_->surface);
  for (int j = 0; j < a.h; ++j) {
    const int py = y + j;
    if (py < clip_y1_ || py > clip_y2_) continue;
    // Example: clip x 0..99, x = -3, a.w = 10 gives i0 = 3, i1 = 9: seven pixels go to columns
    // 0..6.
    const int i0 = std::max(0, clip_x1_ - x), i1 = std::min(a.w - 1, clip_x2_ - x);
    if (i1 < i0) continue;
    std::memcpy(row(py) + x + i0,
                a.px.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(a.w) +
                    static_cast<std::size_t>(i0),
                static_cast<std::size_t>(i1 - i0 + 1) * sizeof(std::uint32_t));
  }
  cairo_surface_mark_dirty(impl_->surface);
}

// The picture goes to PATH.part, created anew (whatever stands under that
// name, a link planted there included, is removed, never written through),
// and is renamed over PATH when every byte reached the disk.
bool CairoCanvas::write_png(const std::string& path) {
  const std::string tmp = path + ".part";
  cairo_surface_flush(impl_->surface);
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
  FileSink sink;
  if (!sink.open(tmp, O_CREAT | O_EXCL | O_NOFOLLOW)) return false;
  // A failed stream write reports a write error, which ends the encoding.
  const auto put = [](void* to, const unsigned char* data, unsigned int n) -> cairo_status_t {
    FileSink& out = *static_cast<FileSink*>(to);
    out.stream().write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    return out.good() ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
  };
  const bool encoded = cairo_surface_write_to_png_stream(impl_->surface, put, &sink) == CAIRO_STATUS_SUCCESS;
  // The code counts an empty result from finish as every byte written. On any failure the partial
  // file is removed and false is returned.
  const bool written = sink.finish().empty();
  std::error_code ec;
  if (!encoded || !written) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  // A failed rename leaves path as it was and returns false.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// No clip or bounds check: x and y must lie inside the surface.
Rgb CairoCanvas::pixel(int x, int y) {
  cairo_surface_flush(impl_->surface);
  const std::uint32_t v = row(y)[x];
  return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
             static_cast<std::uint8_t>(v)};
}

}  // namespace linac
