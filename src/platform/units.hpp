// File units. Standing text files are opened on a unit number for the whole
// run and written by number; a unit written without being opened goes to the
// file fort.N, and unit 6 is the screen. Short-lived files use the scoped
// handles below, which never share a unit number and close themselves.
// Every name is taken relative to the run's working directory.
#pragma once

#include <filesystem>
#include <cstddef>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <streambuf>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.hpp"

namespace linac {

inline constexpr int kScreenUnit = 6;

// The writing end of one output file: a descriptor with a buffer in front of
// it, written through stream(). The first failure of a write, of the last
// flush or of the close itself is kept, with its reason, so that the owner
// can stop the run naming the file: a full disk or a lost mount shows up at
// any of the three. The owner ends every sink with finish(); a sink that
// ends otherwise drops what is still buffered.
class FileSink {
 public:
  FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink();
  // Opens `path` with the open(2) flags given (O_WRONLY and O_CLOEXEC added)
  // and permissions 0666 less the umask; false, with errno set, when it fails.
  bool open(const std::filesystem::path& path, int flags);
  bool is_open() const { return fd_ >= 0; }
  std::ostream& stream() { return stream_; }
  // Whether every byte given so far went out (a failure so far is kept).
  bool good() const { return stream_.good() && buf_.error() == 0; }
  // Writes out what is buffered. False when a byte failed to go out, now or before.
  bool flush();
  // Flushes, then closes the descriptor. The reason of the first failure of
  // a write, the flush or the close, or empty when every byte reached the file.
  std::string finish();
  // The reason of the first failure so far ("No space left on device"), or
  // empty.
  std::string failure() const;

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer();
    void attach(int fd) { fd_ = fd; }
    int error() const { return errno_; }
    void set_error(int e) {
      if (errno_ == 0) errno_ = e;
    }
    bool drain();  // writes the put area out; false on failure

   protected:
    int_type overflow(int_type c) override;
    int sync() override { return drain() ? 0 : -1; }

   private:
    int fd_ = -1;
    int errno_ = 0;
    std::vector<char> space_;
  };
  int fd_ = -1;
  Buffer buf_;
  std::ostream stream_;
};

// The message of a write that failed: "write error on file NAME" and, when
// known, the reason the system gave.
std::string write_error_message(std::string_view name, std::string_view reason);

class Units {
 public:
  explicit Units(Screen& screen) : screen_(&screen) {}
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;
  // Closes the files only: the stream behind the screen may be gone by the
  // time the run context is destroyed (a test's string stream declared after
  // it), and a finished run has flushed it and seen every write error through
  // close_all already.
  ~Units() { close_files(); }

  void set_directory(std::filesystem::path dir) { dir_ = std::move(dir); }
  const std::filesystem::path& directory() const { return dir_; }
  // An absolute name stays as it is; any other is taken in the working directory.
  std::filesystem::path resolve(std::string_view name) const;

  // Opens a text unit, creating the file or overwriting it from its start.
  void open(int unit, std::string_view name);
  // Opens a text unit, keeping what the file holds and writing behind it.
  void open_append(int unit, std::string_view name);
  bool is_open(int unit) const;
  // Writes one record (a line end is added). Unit 6 is the screen; a unit
  // that was never opened is opened on fort.N first.
  void write(int unit, std::string_view record);
  void write(int unit, const std::vector<std::string>& records);
  // Writes a block of `lines` records, each with its line end, as it stands.
  void write_block(int unit, std::string_view text, std::size_t lines);
  // Keeps the next record of an open file unit for a text known only later:
  // `record` is called once, when anything else is written to the unit or
  // the unit is flushed or closed, and its text goes before all that
  // follows. lines_written counts the record from now on. A unit that ends
  // with its owner's destruction drops it.
  void hold_record(int unit, std::function<std::string()> record);
  // The name of the file on a unit (fort.N for one never opened, "screen"
  // for unit 6) and the number of records written to it since it was
  // opened: the line number of the last line, for messages on a line.
  std::string name_of(int unit) const;
  std::size_t lines_written(int unit) const;
  void flush(int unit);
  void close(int unit);
  void flush_all();
  // Closes every unit; a write error on any of them, or one recorded by a
  // handle that ended earlier (defer_error), stops the run naming every such
  // file, after all are closed.
  void close_all();
  // Records the write error of a handle that ended where it could not stop
  // the run (its destructor); close_all reports it.
  // A const Units takes it too: the handles open their files through one.
  void defer_error(std::string message) const { deferred_.push_back(std::move(message)); }

 private:
  void close_files();
  struct OpenUnit {
    std::string name;
    FileSink out;
    std::size_t lines = 0;
    std::function<std::string()> held;  // the record kept for later, if any
  };
  // Writes the record kept for later, if any.
  static void write_held(OpenUnit& u);
  // Closes the unit and stops the run naming its file when a byte of it did
  // not reach the file.
  void close_checked(std::map<int, std::unique_ptr<OpenUnit>>::iterator it);
  // flags: the open(2) flags besides O_CREAT (O_TRUNC or O_APPEND).
  void open_unit(int unit, std::string_view name, int flags);
  OpenUnit& ensure_open(int unit);

  Screen* screen_;
  std::filesystem::path dir_ = ".";
  std::map<int, std::unique_ptr<OpenUnit>> units_;
  // Reports waiting for close_all, not state of the files.
  mutable std::vector<std::string> deferred_;
};

// The longest line a text reader holds, in bytes without the line end: far
// above any line of an input file (a lattice record has 132 characters, a
// particle line a few hundred), small enough that a file without line ends
// (a device such as /dev/zero, or a binary file given by mistake) stops the
// read instead of filling memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Reads one line of `in` into `line`, without its line end ('\n'); a last
// line without a line end counts. False at the end of the input. A line
// longer than kMaxLineBytes stops the run with a message naming `source`
// (a file name), the line number `line_no` and the bound.
bool read_bounded_line(std::istream& in, std::string& line, std::string_view source, long line_no);

// 0-based position of the first control character of a text (a byte below
// 0x20, or 0x7F), or npos when it has none. File and directory names must
// have none: a NUL would end the name the system sees, and the rest of the
// text would be dropped silently.
std::size_t first_control_char(std::string_view text);
// The byte as two hexadecimal digits with "0x" in front, for messages.
std::string byte_hex(char c);
// Stops the run naming the name, the byte and its position (from 1) when a
// file name holds a control character. Every name the units resolve is
// checked.
void check_file_name(std::string_view name);

// The size of the blocks a text file is read in.
inline constexpr std::size_t kReadBlockBytes = std::size_t{1} << 20;

// A short-lived text file read line by line, with the line number of the
// last line read for messages. The file is read in blocks of
// kReadBlockBytes and its lines are handed out where they stand in the
// block; a carriage return before the line end is dropped, and a line
// longer than kMaxLineBytes stops the run as read_bounded_line does. A line
// view is followed by kLineSlack readable bytes, the first of them its line
// end ('\r' or '\n') or, after the last line of the file, a zero byte: a
// reader may take its items in words with no bound check per byte.
inline constexpr std::size_t kLineSlack = 16;
class TextIn {
 public:
  // Opens an existing file; a missing file stops the run with a message
  // naming it.
  TextIn(const Units& units, std::string_view name);
  bool next_line(std::string& line);  // false at the end of the file
  // The same without a copy: the view holds until the next read.
  bool next_line(std::string_view& line);
  int line_number() const { return line_no_; }
  const std::string& name() const { return name_; }

 private:
  void refill();

  std::string name_;
  std::ifstream in_;
  int line_no_ = 0;
  std::unique_ptr<char[]> buf_;  // the unread text is [begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_eof_ = false;
};

// How a file written from its start becomes visible under its name.
enum class Publish {
  as_written,     // the file itself is written: a reader sees it grow
  when_complete,  // written beside it as NAME.part, renamed to NAME when complete
};

// A file created or overwritten from its start. Published when_complete, a
// run that stops or is killed while writing it leaves under its name either
// nothing or the previous complete file, never a truncated one: the bytes go
// to NAME.part in the same directory, and close() renames that over NAME
// (one rename(2), which a reader sees happen at once). NAME.part is created
// anew, never opened through what stands under that name (a link planted
// there is removed, not followed). A handle that ends while an exception
// leaves its scope removes NAME.part instead; one that ends otherwise closes
// as close() does, and a write error it meets then is kept by the units and
// stops the run at its end (Units::close_all).
class OutputFile {
 public:
  OutputFile(const Units& units, std::string_view name, Publish publish);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
  std::ostream& stream() { return out_.stream(); }
  const std::string& name() const { return name_; }
  // Stops the run naming the file when a write to it failed.
  void check_written();
  // Flushes and closes the file, then publishes it; a write or rename
  // failure stops the run naming the file. A second call does nothing.
  void close();

 private:
  // close() without the stop: the message of the failure, or empty.
  std::string finish();
  const Units* units_;
  std::string name_;
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty when published as written
  FileSink out_;
  int unwinding_at_open_;
  bool closed_ = false;
};

// The temporary name beside NAME that a file published when complete is
// written under.
std::string pending_name(std::string_view name);

// A short-lived text file, created or overwritten. Close it where it is
// complete; a handle that ends unclosed closes as OutputFile's does.
class TextOut {
 public:
  TextOut(const Units& units, std::string_view name, Publish publish = Publish::as_written);
  void write(std::string_view record);
  void write(const std::vector<std::string>& records);
  // Writes a block of `lines` records, each with its line end, as it stands.
  void write_block(std::string_view text, std::size_t lines);
  // Closes (and publishes) the file now; see OutputFile::close.
  void close() { file_.close(); }
  const std::string& name() const { return file_.name(); }
  std::size_t lines_written() const { return lines_; }

 private:
  OutputFile file_;
  std::size_t lines_ = 0;
};

bool file_exists(const Units& units, std::string_view name);
// True when the name is a directory (an input file given as one).
bool is_directory(const Units& units, std::string_view name);

// The opening and write checks that every file reader and writer shares, so
// that all of them word their failures alike. Files are opened in binary
// mode: the bytes are read and written as they stand.

// An existing file opened for reading; a missing or unreadable file stops
// the run with a message naming it.
std::ifstream open_input_file(const Units& units, std::string_view name);
}  // namespace linac
