#pragma once
// Recorded clips for the replay tool: a video OpenCV can read, an image sequence, a single
// picture, or a text clip of `PICTURE SECONDS` lines (hold that picture for that long), read
// frame by frame.
//
// Clip times are exact binary fractions (see `frame_time`), so that the game's limits (0.2 s,
// 1.5 s, 2.0 s) compare equal frame differences equally wherever in the clip they lie.
//
//   std::string error;
//   std::unique_ptr<replay::Clip> clip = replay::Clip::open("clip.txt", 0, &error);
//   if (!clip) { report(error); }
//   replay::ClipFrame frame;
//   while (clip->read(&frame, &error)) use(frame.picture, frame.t);
//   if (!error.empty()) report(error);

#include <istream>
#include <memory>
#include <opencv2/core.hpp>
#include <set>
#include <string>
#include <vector>

namespace replay {

// Frame rate of a text clip, and of a video that does not state its own.
constexpr double default_fps = 30;

// The clip time of frame `index` at `fps`: `index` times the frame period rounded down to a
// multiple of 2^-32 s. Differences of such times are exact, so n frames are the same time
// apart everywhere in a clip (i / fps in floating point is not: 45 frames at 30 fps come out
// a little over or under 1.5 s depending on where they start). The rounding costs less than
// 0.1 ms over an hour of clip.
double frame_time(long long index, double fps);

// A timestamp of `seconds` from a video, on the same grid: on the frame grid of `fps` where it
// lies within a millisecond (and a quarter of a frame) of it, else rounded to 2^-32 s.
double timestamp_time(double seconds, double fps);

// One line of a text clip.
struct TextClipEntry {
  std::string picture;  // path as resolved against the clip's folder
  double seconds = 0;   // how long the picture is held, > 0
  int line = 0;         // 1-based line number in the clip, for messages
};

// Parses a text clip. Each line is `PICTURE SECONDS`: the picture's path (it may contain
// spaces; the last blank-separated word is the duration) and a positive number of seconds in
// decimal digits (12, 0.5). A '#' at the start of a line or after a blank starts a comment;
// blank lines are skipped and a UTF-8 byte order mark at the start is ignored. A relative
// PICTURE is taken relative to `base_dir` (empty: as written). On a bad line or a clip
// without pictures, returns false and sets `error` to one sentence naming `name` and the line.
bool parse_text_clip(std::istream& in, const std::string& name, const std::string& base_dir,
                     std::vector<TextClipEntry>* entries, std::string* error);

// Index into `ends` (the running totals of the entries' seconds) of the entry on show in
// frame `frame` at `fps` (clip time frame / fps), or ends.size() once the clip is over.
// Running totals rather than per-entry frame counts keep long clips on their timestamps.
size_t entry_at(const std::vector<double>& ends, int frame, double fps);

// True if the file starts like text (no NUL or other control bytes but tab, CR and LF in
// its first 4 KiB): a text clip rather than a video container.
bool looks_like_text(const std::string& path);

struct ClipFrame {
  cv::Mat picture;  // as recorded: not mirrored, not scaled; 8-bit BGR
  double t = 0;     // clip time in seconds
  int index = 0;    // frame number from 0
};

class Clip {
 public:
  // Opens `path`: a text clip, a video file, a picture (a clip of one frame), or an
  // image-sequence pattern such as frames/frame_%03d.jpg (frames numbered from 0 or 1 up to
  // the first number without a file). Pictures of every kind of clip are read by one rule
  // (tool_files::read_picture: EXIF orientation applied). `fps` > 0 sets the rate and the
  // frames' times; 0 uses a video file's own rate and its frames' timestamps, else (text
  // clips, image sequences, videos without a rate) `default_fps`. Everything that can be checked
  // before the first frame is checked here (a text clip's every line and picture; a video's
  // first frame), so a bad clip fails before any frame is replayed. On failure returns null
  // and sets `error`.
  static std::unique_ptr<Clip> open(const std::string& path, double fps, std::string* error);

  virtual ~Clip() = default;

  // The next frame. Returns false at the end of the clip (`error` left empty) or when a
  // frame cannot be read (`error` set): an unreadable picture or sequence frame, or a video
  // that ends before the length its container gives.
  virtual bool read(ClipFrame* frame, std::string* error) = 0;

  double fps() const { return fps_; }

  // The files the clip reads (for a text clip, the clip and its pictures).
  const std::vector<std::string>& files() const { return files_; }

 protected:
  explicit Clip(double fps, std::vector<std::string> files) : fps_(fps), files_(std::move(files)) {}
  double fps_;
  std::vector<std::string> files_;
};

// `clip` without the frames numbered in `frames`, as the game goes without a live camera's
// frame that a newer one replaced while the game was still busy with the frame before: the
// game never sees it, and the frames after it keep their numbers and times, so that the
// game's clock steps over it.
class DroppingClip : public Clip {
 public:
  DroppingClip(std::unique_ptr<Clip> clip, std::set<int> frames);

  bool read(ClipFrame* frame, std::string* error) override;

  // The frames left out so far.
  int dropped() const { return dropped_; }

 private:
  std::unique_ptr<Clip> clip_;
  std::set<int> frames_;
  int dropped_ = 0;
};

}  // namespace replay
