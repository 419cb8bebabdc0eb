#pragma once
// tools/common/: on OpenCV and the standard library; used by the tools alone.
//
// The files the tools read and write, safe against a user's slips:
// - an input is opened only if it is a regular file, without blocking on a named pipe, and a
//   folder, a pipe or a device is named as such;
// - an output is written under a unique temporary name in its own folder and renamed into
//   place only once every byte of it has been written and closed; the temporary name is
//   removed on every way out, the signals of `remove_outputs_on_signals` included;
// - pictures are decoded by one rule (EXIF orientation applied, a pixel bound checked before
//   decoding, the decoders' own warnings kept off standard error).
//
//   tool_files::OutputFile out;
//   if (!out.create("drawn/pic.jpg", &error) || !out.write(bytes, &error) || !out.commit(&error))
//     report(error);  // nothing is left behind, "drawn/pic.jpg" is untouched

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tool_files {

// `text` in single quotes for a message, cut to about 200 characters: a name or a line of
// input is echoed, never a whole megabyte of it.
std::string quoted(const std::string& text);

// The identity of a file (device and inode), or none if there is no such file: two names
// of one file, through a link or a different spelling, have one identity.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& other) const {
    return device == other.device && inode == other.inode;
  }
};
std::optional<FileId> file_id(const std::string& path);

// Checks that `path` is a regular file that can be opened for reading, without blocking.
// `what` names it in the message: "no such picture 'x'", "picture 'x' is a folder",
// "picture 'x' is a named pipe, not a file", "cannot open picture 'x': Permission denied".
bool check_input(const std::string& path, const std::string& what, std::string* error);

// The size of the regular file `path`, checked as `check_input` does.
std::optional<std::uint64_t> input_size(const std::string& path, const std::string& what,
                                        std::string* error);

// The largest file read whole: 1 GiB.
constexpr std::uint64_t max_input_bytes = std::uint64_t{1} << 30;

// Reads the whole of `path`, checked as `check_input` does, if it holds at most
// `max_input_bytes`.
bool read_input(const std::string& path, const std::string& what, std::vector<char>* bytes,
                std::string* error);

// The largest picture the tools decode: 50 megapixels, a 10000x5000 picture (150 MB decoded);
// a camera gives a few megapixels.
constexpr double max_picture_pixels = 50e6;

// Decodes a picture file held in `bytes` into 8-bit BGR with the EXIF orientation applied
// (as a camera shows it, and as OpenCV's imread does). A picture whose header gives more than
// `max_picture_pixels` is refused before it is decoded. `name` names it in the message.
bool decode_picture(const std::vector<char>& bytes, const std::string& name, cv::Mat* picture,
                    std::string* error);

// `read_input` and `decode_picture` in one.
bool read_picture(const std::string& path, cv::Mat* picture, std::string* error);

// A file written under a unique temporary name beside its final name (same folder, same
// extension, so that writers that choose a format by the extension choose the same one).
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Creates the temporary file, with the permissions a new file of the user gets.
  bool create(const std::string& path, std::string* error);
  // The temporary name, for writers that open a file by its name (close_for_writer first).
  const std::string& temporary() const { return temporary_; }
  const std::string& path() const { return path_; }
  // Closes this object's descriptor, for a writer that opens the temporary by name.
  bool close_for_writer(std::string* error);

  bool write(const void* data, std::size_t size, std::string* error);
  bool write(const std::vector<unsigned char>& bytes, std::string* error) {
    return write(bytes.data(), bytes.size(), error);
  }
  // Flushes to the disk, closes (both checked) and renames the temporary into place.
  bool commit(std::string* error);
  // Removes the temporary file; the final name is never touched.
  void discard();

 private:
  bool fail(const std::string& doing, std::string* error);

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  int slot_ = -1;
};

// On SIGINT, SIGTERM and SIGHUP: removes every OutputFile's temporary file, writes
// "TOOL: interrupted" on standard error and exits with 128 + the signal's number. On SIGABRT
// (a library giving up, such as a window system that cannot be reached) the temporaries are
// removed too before the process ends as it would. SIGPIPE is ignored, so that a closed
// standard output shows up as a failed write (see `stdout_failed`). Called on the thread that
// makes the outputs, which then handles the stop signals whichever thread they reach.
void remove_outputs_on_signals(const char* tool);

// True if something written to standard output (C stdio or std::cout) did not reach it; then
// `error` says why. Flushes both.
bool stdout_failed(std::string* error);

}  // namespace tool_files
