#include "platform/units.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/fatal.hpp"

namespace linac {

namespace {

// A byte below 0x20, or 0x7F.
bool is_control_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7F;
}

// The text with each control character shown as <0xNN>, cut to 80 bytes.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 80)) {
    if (is_control_char(c)) {
      out += '<';
      out += byte_hex(c);
      out += '>';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace {

[[noreturn]] void line_too_long(std::string_view source, long line_no) {
  fatal(fmt::format(" input error in {} line {}: the line is longer than {} bytes, the longest line a "
                    "text input may hold (is the file a text file with line ends?)",
                    source, line_no, kMaxLineBytes));
}

}  // namespace

bool read_bounded_line(std::istream& in, std::string& line, std::string_view source, long line_no) {
  line.clear();
  if (!in.good() || in.rdbuf() == nullptr) {
    in.setstate(std::ios::failbit);
    return false;
  }
  // The line is taken in pieces by the stream's own scan for the line end
  // over its buffer; a piece that fills up without one is continued.
  char piece[1 << 16];
  bool any = false;
  for (;;) {
    in.getline(piece, sizeof piece);
    const std::streamsize n = in.gcount();  // with the line end when one was taken
    const bool at_eof = in.eof();
    const bool ended = !in.fail() && !at_eof;  // a line end was found
    const std::size_t stored = ended ? static_cast<std::size_t>(n) - 1 : static_cast<std::size_t>(n);
    any = any || n > 0;
    line.append(piece, stored);
    if (line.size() > kMaxLineBytes) line_too_long(source, line_no);
    if (ended) return true;
    if (at_eof || in.bad()) {
      in.clear();
      in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      return any;
    }
    in.clear();  // the piece filled up: the line goes on
  }
}

std::size_t first_control_char(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k)
    if (is_control_char(text[k])) return k;
  return std::string_view::npos;
}

std::string byte_hex(char c) { return fmt::format("0x{:02X}", static_cast<unsigned char>(c)); }

// A name with a control character is refused before the system sees it:
// a NUL would end the name there, and the file opened would be another.
void check_file_name(std::string_view name) {
  const std::size_t k = first_control_char(name);
  if (k != std::string_view::npos)
    fatal(fmt::format(" file name '{}' holds the control character {} at position {}; file names take "
                      "printable characters only",
                      printable(name), byte_hex(name[k]), k + 1));
}

// ---------------------------------------------------------------- file sinks

namespace {
// Bytes gathered before one write(2): large enough that a particle file goes
// out in few calls.
constexpr std::size_t kSinkBuffer = std::size_t{1} << 16;
}  // namespace

FileSink::Buffer::Buffer() : space_(kSinkBuffer) { setp(space_.data(), space_.data() + space_.size()); }

bool FileSink::Buffer::drain() {
  const char* p = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  if (errno_ == 0 && fd_ < 0 && left > 0) errno_ = EBADF;
  // After a failure nothing more goes out: the file would have a hole.
  if (errno_ != 0) {
    setp(space_.data(), space_.data() + space_.size());
    return false;
  }
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errno_ = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  setp(space_.data(), space_.data() + space_.size());
  return errno_ == 0;
}

FileSink::Buffer::int_type FileSink::Buffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

FileSink::FileSink() : stream_(&buf_) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSink::open(const std::filesystem::path& path, int flags) {
  fd_ = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  buf_.attach(fd_);
  return fd_ >= 0;
}

bool FileSink::flush() {
  stream_.flush();
  return good();
}

std::string FileSink::finish() {
  if (!buf_.drain()) stream_.setstate(std::ios::badbit);
  if (fd_ >= 0) {
    // A close that fails (a quota met late, a lost network mount) loses
    // the bytes as surely as a failed write; EINTR leaves the descriptor
    // closed on this system, so it is not retried.
    if (::close(fd_) != 0 && errno != EINTR) buf_.set_error(errno);
    fd_ = -1;
    buf_.attach(-1);
  }
  if (good()) return {};
  return failure().empty() ? std::string("the stream failed") : failure();
}

std::string FileSink::failure() const { return buf_.error() != 0 ? std::strerror(buf_.error()) : std::string(); }

std::string write_error_message(std::string_view name, std::string_view reason) {
  std::string m = " write error on file " + std::string(name);
  if (!reason.empty()) m += " (" + std::string(reason) + ")";
  return m;
}

// ---------------------------------------------------------------- units

std::filesystem::path Units::resolve(std::string_view name) const {
  check_file_name(name);
  std::filesystem::path p{std::string(name)};
  if (p.is_absolute()) return p;
  return dir_ / p;
}

void Units::open_unit(int unit, std::string_view name, int flags) {
  close(unit);
  auto u = std::make_unique<OpenUnit>();
  u->name = std::string(name);
  if (!u->out.open(resolve(name), O_CREAT | flags))
    fatal(" cannot open file " + u->name + " for writing (unit " + std::to_string(unit) + ")");
  units_[unit] = std::move(u);
}

void Units::open(int unit, std::string_view name) { open_unit(unit, name, O_TRUNC); }

void Units::open_append(int unit, std::string_view name) { open_unit(unit, name, O_APPEND); }

bool Units::is_open(int unit) const { return unit == kScreenUnit || units_.count(unit) > 0; }

Units::OpenUnit& Units::ensure_open(int unit) {
  auto it = units_.find(unit);
  if (it == units_.end()) {
    open(unit, "fort." + std::to_string(unit));
    it = units_.find(unit);
  }
  return *it->second;
}

void Units::write_held(OpenUnit& u) {
  if (!u.held) return;
  const std::function<std::string()> record = std::move(u.held);
  u.held = nullptr;
  u.out.stream() << record() << '\n';
}

void Units::hold_record(int unit, std::function<std::string()> record) {
  OpenUnit& u = ensure_open(unit);
  write_held(u);
  u.held = std::move(record);
  ++u.lines;
}

void Units::write(int unit, std::string_view record) {
  if (unit == kScreenUnit) {
    screen_->write_line(record);
    return;
  }
  OpenUnit& u = ensure_open(unit);
  write_held(u);
  u.out.stream() << record << '\n';
  if (!u.out.good()) {
    close_checked(units_.find(unit));
    return;
  }
  ++u.lines;
}

void Units::write_block(int unit, std::string_view text, std::size_t lines) {
  if (text.empty()) return;
  if (unit == kScreenUnit) {
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t end = text.find('\n', from);
      screen_->write_line(text.substr(from, end - from));
      from = end + 1;
    }
    return;
  }
  OpenUnit& u = ensure_open(unit);
  write_held(u);
  u.out.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!u.out.good()) {
    close_checked(units_.find(unit));
    return;
  }
  u.lines += lines;
}

void Units::write(int unit, const std::vector<std::string>& records) {
  for (const auto& r : records) write(unit, r);
}

std::string Units::name_of(int unit) const {
  if (unit == kScreenUnit) return "screen";
  const auto it = units_.find(unit);
  return it != units_.end() ? it->second->name : "fort." + std::to_string(unit);
}

std::size_t Units::lines_written(int unit) const {
  const auto it = units_.find(unit);
  return it != units_.end() ? it->second->lines : 0;
}

void Units::flush(int unit) {
  if (unit == kScreenUnit) {
    screen_->flush();
    return;
  }
  auto it = units_.find(unit);
  if (it == units_.end()) return;
  write_held(*it->second);
  if (!it->second->out.flush()) close_checked(it);
}

// The unit leaves the table before the stop, so that the stop's own report
// (to log.dat, say) does not meet the same failure again.
void Units::close_checked(std::map<int, std::unique_ptr<OpenUnit>>::iterator it) {
  write_held(*it->second);
  const std::string name = it->second->name;
  const std::string failure = it->second->out.finish();
  units_.erase(it);
  if (!failure.empty()) fatal(write_error_message(name, failure));
}

void Units::close(int unit) {
  auto it = units_.find(unit);
  if (it != units_.end()) close_checked(it);
}

void Units::flush_all() {
  for (auto it = units_.begin(); it != units_.end();) {
    auto next = std::next(it);
    write_held(*it->second);
    if (!it->second->out.flush()) close_checked(it);
    it = next;
  }
  screen_->flush();
}

void Units::close_files() {
  for (auto& [n, u] : units_) (void)u->out.finish();
  units_.clear();
}

void Units::close_all() {
  std::vector<std::string> failed = std::move(deferred_);
  deferred_.clear();
  for (auto& [n, u] : units_) {
    write_held(*u);
    const std::string failure = u->out.finish();
    if (!failure.empty()) failed.push_back(write_error_message(u->name, failure));
  }
  units_.clear();
  screen_->flush();
  if (!failed.empty()) fatal(std::move(failed));
}

TextIn::TextIn(const Units& units, std::string_view name) : name_(name), in_(open_input_file(units, name)) {}

bool TextIn::next_line(std::string& line) {
  std::string_view v;
  if (!next_line(v)) return false;
  line.assign(v);
  return true;
}

bool TextIn::next_line(std::string_view& line) {
  for (;;) {
    const std::size_t avail = end_ - begin_;
    // Before the first block there is no buffer to search.
    const char* b = avail != 0 ? buf_.get() + begin_ : nullptr;
    if (const void* nl = avail != 0 ? std::memchr(b, '\n', avail) : nullptr) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - b);
      if (len > kMaxLineBytes) line_too_long(name_, line_no_ + 1);
      line = {b, len};
      begin_ += len + 1;
      break;
    }
    if (avail > kMaxLineBytes) line_too_long(name_, line_no_ + 1);
    if (at_eof_) {
      if (avail == 0) return false;
      line = {b, avail};  // a last line without its line end
      begin_ = end_;
      break;
    }
    refill();
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  ++line_no_;
  return true;
}

void TextIn::refill() {
  // Room for the longest line that may be pending, one more block and the
  // zero bytes after the text.
  constexpr std::size_t kCapacity = kMaxLineBytes + kReadBlockBytes + 1 + kLineSlack;
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kCapacity);
  const std::size_t avail = end_ - begin_;
  std::memmove(buf_.get(), buf_.get() + begin_, avail);
  begin_ = 0;
  end_ = avail;
  in_.read(buf_.get() + end_, static_cast<std::streamsize>(kReadBlockBytes));
  const auto got = static_cast<std::size_t>(in_.gcount());
  end_ += got;
  // A short block is the end of the file (or a read error, which ends the
  // text where it stands).
  if (got < kReadBlockBytes) at_eof_ = true;
  std::memset(buf_.get() + end_, 0, kLineSlack);
}

std::string pending_name(std::string_view name) { return std::string(name) + ".part"; }

OutputFile::OutputFile(const Units& units, std::string_view name, Publish publish)
    : units_(&units),
      name_(name),
      path_(units.resolve(name)),
      temp_(publish == Publish::when_complete ? units.resolve(pending_name(name)) : std::filesystem::path()),
      unwinding_at_open_(std::uncaught_exceptions()) {
  bool opened = false;
  if (temp_.empty()) {
    opened = out_.open(path_, O_CREAT | O_TRUNC);
  } else {
    // Whatever stands under the temporary name (a file left by a killed run,
    // or a link planted there to have the file written elsewhere) is removed,
    // and the file is created new: never opened through a link.
    if (::unlink(temp_.c_str()) != 0 && errno != ENOENT)
      fatal(" cannot remove " + pending_name(name_) + " to write the file " + name_ + " (" +
            std::strerror(errno) + ")");
    opened = out_.open(temp_, O_CREAT | O_EXCL | O_NOFOLLOW);
  }
  if (!opened) fatal(" cannot open file " + name_ + " for writing");
}

OutputFile::~OutputFile() {
  if (closed_) return;
  if (!temp_.empty() && std::uncaught_exceptions() > unwinding_at_open_) {
    // The run is stopping while the file is incomplete: the name keeps what
    // it held.
    closed_ = true;
    (void)out_.finish();
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
    return;
  }
  // A destructor cannot stop the run: the units keep the failure, and the
  // run ends with it.
  const std::string failure = finish();
  if (!failure.empty()) units_->defer_error(failure);
}

// The file is closed (and its temporary removed) before the stop, so that
// the failure is reported once.
void OutputFile::check_written() {
  if (out_.good()) return;
  const std::string failure = finish();
  fatal(failure.empty() ? write_error_message(name_, out_.failure()) : failure);
}

std::string OutputFile::finish() {
  if (closed_) return {};
  closed_ = true;
  const std::string failure = out_.finish();
  if (!failure.empty()) {
    if (!temp_.empty()) {
      std::error_code ec;
      std::filesystem::remove(temp_, ec);
    }
    return write_error_message(name_, failure);
  }
  if (temp_.empty()) return {};
  std::error_code ec;
  std::filesystem::rename(temp_, path_, ec);
  if (ec) {
    std::filesystem::remove(temp_, ec);
    return " cannot rename the complete file " + pending_name(name_) + " to " + name_;
  }
  return {};
}

void OutputFile::close() {
  const std::string failure = finish();
  if (!failure.empty()) fatal(failure);
}

TextOut::TextOut(const Units& units, std::string_view name, Publish publish) : file_(units, name, publish) {}

void TextOut::write(std::string_view record) {
  file_.stream() << record << '\n';
  file_.check_written();
  ++lines_;
}

void TextOut::write_block(std::string_view text, std::size_t lines) {
  file_.stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  file_.check_written();
  lines_ += lines;
}

void TextOut::write(const std::vector<std::string>& records) {
  for (const auto& r : records) write(r);
}

bool file_exists(const Units& units, std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(units.resolve(name), ec);
}

bool is_directory(const Units& units, std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_directory(units.resolve(name), ec);
}

std::ifstream open_input_file(const Units& units, std::string_view name) {
  // A directory opens for reading but reads nothing: named as what it is.
  if (is_directory(units, name)) fatal(" " + std::string(name) + " is a directory, not a file");
  // An input stream never creates the file it fails to open.
  std::ifstream in(units.resolve(name), std::ios::in | std::ios::binary);
  if (!in) fatal(" file " + std::string(name) + " not found or not readable");
  return in;
}

}  // namespace linac
