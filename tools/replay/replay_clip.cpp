#include "replay_clip.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <sstream>

#include "tool_files.h"

namespace replay {

namespace {

// Clip times are sums of decimal durations, off by rounding that grows with the clip's
// length; a frame within this many seconds of an entry's end belongs to the next entry, so
// 0.2 s at 30 fps is exactly 6 frames however long the clip before it. A microsecond: far
// above the rounding of any clip's sums (some 1e-12 s over hours), a thousandth of a frame
// at the highest rate (1000 frames a second). In seconds, not in frames: at a rate of one
// frame in hours a fraction of a frame would move the first frame past a short clip's end.
constexpr double boundary_slack_seconds = 1e-6;

using tool_files::quoted;

// The grid of clip times: 2^-32 s.
constexpr double time_unit = 1.0 / 4294967296.0;

std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A positive number in decimal digits with an optional fraction (no sign, exponent or hex).
bool parse_seconds(const std::string& word, double* seconds) {
  if (word.find_first_not_of("0123456789.") != std::string::npos) return false;
  double value = 0;
  const char* end = word.data() + word.size();
  const auto [stop, failure] = std::from_chars(word.data(), end, value, std::chars_format::fixed);
  if (failure != std::errc() || stop != end || !std::isfinite(value) || value <= 0) return false;
  *seconds = value;
  return true;
}

// The line without its comment: from a '#' at its start or after a blank.
std::string without_comment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

std::vector<std::string> clip_files(const std::string& clip,
                                    const std::vector<TextClipEntry>& entries) {
  std::set<std::string> pictures;
  for (const TextClipEntry& entry : entries) pictures.insert(entry.picture);
  std::vector<std::string> files{clip};
  files.insert(files.end(), pictures.begin(), pictures.end());
  return files;
}

class TextClip : public Clip {
 public:
  TextClip(const std::string& path, std::vector<TextClipEntry> entries, double fps)
      : Clip(fps, clip_files(path, entries)), entries_(std::move(entries)) {
    double total = 0;
    for (const TextClipEntry& entry : entries_) {
      total += entry.seconds;
      ends_.push_back(total);
    }
  }

  bool read(ClipFrame* frame, std::string* error) override {
    const size_t k = entry_at(ends_, next_, fps_);
    if (k == entries_.size()) return false;
    if (k != loaded_) {
      // Only the picture on show is kept: a long clip costs no more memory than a short one.
      loaded_ = k;
      if (!tool_files::read_picture(entries_[k].picture, &current_, error)) {
        *error += " (line " + std::to_string(entries_[k].line) + ")";
        return false;
      }
    }
    frame->picture = current_;
    frame->t = frame_time(next_, fps_);
    frame->index = next_++;
    return true;
  }

 private:
  std::vector<TextClipEntry> entries_;
  std::vector<double> ends_;
  cv::Mat current_;
  size_t loaded_ = static_cast<size_t>(-1);
  int next_ = 0;
};

// Pictures named by a list: an image sequence, or a single picture.
class SequenceClip : public Clip {
 public:
  SequenceClip(std::vector<std::string> frames, cv::Mat first, double fps)
      : Clip(fps, frames), pending_(std::move(first)) {}

  bool read(ClipFrame* frame, std::string* error) override {
    if (static_cast<size_t>(next_) == files_.size()) return false;
    cv::Mat picture;
    if (!pending_.empty()) {
      picture = pending_;
      pending_.release();
    } else if (!tool_files::read_picture(files_[next_], &picture, error)) {
      *error = "frame " + std::to_string(next_) + ": " + *error;
      return false;
    }
    frame->picture = picture;
    frame->t = frame_time(next_, fps_);
    frame->index = next_++;
    return true;
  }

 private:
  cv::Mat pending_;
  int next_ = 0;
};

class VideoClip : public Clip {
 public:
  // `timed`: the frames' own timestamps give their times, else frame / fps.
  VideoClip(const std::string& path, cv::VideoCapture capture, cv::Mat first, double fps,
            bool timed)
      : Clip(fps, {path}), capture_(std::move(capture)), pending_(std::move(first)), timed_(timed) {
    // What the container gives: a frame count, for some formats an estimate from its
    // duration, and the rate that goes with it.
    const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
    const double rate = capture_.get(cv::CAP_PROP_FPS);
    if (count > 0 && rate > 0 && std::isfinite(count / rate)) {
      declared_frames_ = count;
      declared_seconds_ = count / rate;
    }
    first_ms_ = capture_.get(cv::CAP_PROP_POS_MSEC);
  }

  bool read(ClipFrame* frame, std::string* error) override {
    cv::Mat picture;
    if (!pending_.empty()) {
      picture = pending_;
      pending_.release();
    } else if (!capture_.read(picture) || picture.empty()) {
      return ended(error);
    }
    frame->picture = picture;
    frame->t = time_of_next();
    frame->index = next_++;
    last_t_ = frame->t;
    return true;
  }

 private:
  double time_of_next() {
    const double counted = next_ == 0 ? 0 : last_t_ + frame_time(1, fps_);
    if (!timed_ || next_ == 0) return next_ == 0 ? 0 : counted;
    const double t = timestamp_time((capture_.get(cv::CAP_PROP_POS_MSEC) - first_ms_) / 1000, fps_);
    // Frames without a timestamp (some decoders give none for their last frames) follow the
    // one before by a frame period.
    return t > last_t_ ? t : counted;
  }

  // The end of the frames: the end of the clip, unless the container promised more. Its
  // length may be an estimate, so a clip that ends within two frames of it is whole.
  bool ended(std::string* error) {
    const double slack = 2 / fps_;
    if (next_ < declared_frames_ && last_t_ + slack < declared_seconds_) {
      char text[200];
      std::snprintf(text, sizeof text,
                    ": frame %d (at %.3f s) cannot be read, though the video runs for %.3f s; "
                    "the file is cut short or damaged",
                    next_, last_t_ + frame_time(1, fps_), declared_seconds_);
      *error = "video " + quoted(files_[0]) + text;
    }
    return false;
  }

  cv::VideoCapture capture_;
  cv::Mat pending_;
  bool timed_;
  double declared_frames_ = 0;
  double declared_seconds_ = 0;
  double first_ms_ = 0;
  double last_t_ = 0;
  int next_ = 0;
};

std::unique_ptr<Clip> open_text_clip(const std::string& path, double fps, std::string* error) {
  std::vector<char> bytes;
  if (!tool_files::read_input(path, "clip", &bytes, error)) return nullptr;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::vector<TextClipEntry> entries;
  if (!parse_text_clip(in, path, folder_of(path), &entries, error)) return nullptr;
  std::set<std::string> checked;
  for (const TextClipEntry& entry : entries) {
    if (!checked.insert(entry.picture).second) continue;
    cv::Mat picture;
    if (!tool_files::read_picture(entry.picture, &picture, error)) {
      *error = path + ":" + std::to_string(entry.line) + ": " + *error;
      return nullptr;
    }
  }
  return std::make_unique<TextClip>(path, std::move(entries), fps > 0 ? fps : default_fps);
}

// The file of frame `index` of an image-sequence pattern: the pattern with its one integer
// conversion (%d, %03d) filled in, or empty if it has none or anything else ('%%' aside).
std::string sequence_file(const std::string& pattern, int index) {
  std::string out;
  bool converted = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < pattern.size() && j - i <= 3 && std::isdigit(static_cast<unsigned char>(pattern[j])))
      ++j;
    if (converted || j >= pattern.size() || pattern[j] != 'd') return "";
    const int width = j == i + 1 ? 0 : std::stoi(pattern.substr(i + 1, j - i - 1));
    char number[64];
    std::snprintf(number, sizeof number, "%0*d", width, index);
    out += number;
    converted = true;
    i = j;
  }
  return converted ? out : "";
}

std::unique_ptr<Clip> open_pictures(std::vector<std::string> frames, double fps,
                                    std::string* error) {
  cv::Mat first;
  if (!tool_files::read_picture(frames[0], &first, error)) return nullptr;
  return std::make_unique<SequenceClip>(std::move(frames), std::move(first),
                                        fps > 0 ? fps : default_fps);
}

std::unique_ptr<Clip> open_sequence(const std::string& pattern, double fps, std::string* error) {
  if (sequence_file(pattern, 0).empty()) {
    *error = "no such clip " + quoted(pattern) +
             " (an image sequence names its frames with one %d or %03d)";
    return nullptr;
  }
  // Numbered from 0, or from 1 when there is no frame 0.
  const int start = tool_files::file_id(sequence_file(pattern, 0)) ? 0 : 1;
  std::vector<std::string> frames;
  for (int i = start; tool_files::file_id(sequence_file(pattern, i)); ++i) {
    frames.push_back(sequence_file(pattern, i));
  }
  if (frames.empty()) {
    *error =
        "no such clip " + quoted(pattern) + ": no file " + quoted(sequence_file(pattern, start));
    return nullptr;
  }
  return open_pictures(std::move(frames), fps, error);
}

std::unique_ptr<Clip> open_video(const std::string& path, double fps, std::string* error) {
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  cv::Mat first;
  if (!capture.isOpened() || !capture.read(first) || first.empty()) {
    *error = "cannot read video " + quoted(path);
    return nullptr;
  }
  const bool timed = fps <= 0;
  if (fps <= 0) {
    const double own = capture.get(cv::CAP_PROP_FPS);
    // Some containers give a nonsense rate.
    fps = std::isfinite(own) && own > 0 && own <= 1000 ? own : default_fps;
  }
  return std::make_unique<VideoClip>(path, std::move(capture), std::move(first), fps, timed);
}

}  // namespace

bool parse_text_clip(std::istream& in, const std::string& name, const std::string& base_dir,
                     std::vector<TextClipEntry>* entries, std::string* error) {
  entries->clear();
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    if (line == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    const std::string text = trim(without_comment(raw));
    if (text.empty()) continue;
    const std::string where = name + ":" + std::to_string(line) + ": ";
    const size_t split = text.find_last_of(" \t");
    if (split == std::string::npos) {
      *error = where + "expected 'PICTURE SECONDS', got " + quoted(text);
      return false;
    }
    const std::string picture = trim(text.substr(0, split));
    const std::string seconds_word = text.substr(split + 1);
    TextClipEntry entry;
    if (!parse_seconds(seconds_word, &entry.seconds)) {
      *error =
          where + "the duration " + quoted(seconds_word) + " is not a positive number of seconds";
      return false;
    }
    entry.picture = picture[0] == '/' || base_dir.empty() ? picture : base_dir + "/" + picture;
    entry.line = line;
    entries->push_back(std::move(entry));
  }
  if (entries->empty()) {
    *error = name + ": the clip holds no pictures";
    return false;
  }
  return true;
}

size_t entry_at(const std::vector<double>& ends, int frame, double fps) {
  const double t = frame / fps + boundary_slack_seconds;
  return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), t) - ends.begin());
}

bool looks_like_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buffer[4096];
  in.read(buffer, sizeof buffer);
  const std::streamsize n = in.gcount();
  for (std::streamsize i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(buffer[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

double frame_time(long long index, double fps) {
  const double period = std::floor(1 / (fps * time_unit)) * time_unit;
  return static_cast<double>(index) * period;
}

double timestamp_time(double seconds, double fps) {
  const double frames = std::round(seconds * fps);
  if (std::abs(seconds - frames / fps) <= std::min(1e-3, 0.25 / fps)) {
    return frame_time(static_cast<long long>(frames), fps);
  }
  return std::round(seconds / time_unit) * time_unit;
}

std::unique_ptr<Clip> Clip::open(const std::string& path, double fps, std::string* error) {
  // An image-sequence pattern names no single file.
  if (path.find('%') != std::string::npos && !tool_files::file_id(path)) {
    return open_sequence(path, fps, error);
  }
  if (!tool_files::check_input(path, "clip", error)) return nullptr;
  if (looks_like_text(path)) return open_text_clip(path, fps, error);
  if (cv::haveImageReader(path)) return open_pictures({path}, fps, error);
  return open_video(path, fps, error);
}

DroppingClip::DroppingClip(std::unique_ptr<Clip> clip, std::set<int> frames)
    : Clip(clip->fps(), clip->files()), clip_(std::move(clip)), frames_(std::move(frames)) {}

bool DroppingClip::read(ClipFrame* frame, std::string* error) {
  for (;;) {
    if (!clip_->read(frame, error)) return false;
    if (frames_.count(frame->index) == 0) return true;
    ++dropped_;
  }
}

}  // namespace replay
