#include "camera/camera_source.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <opencv2/core/utils/logger.hpp>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often a source that cannot be read is opened again.
constexpr std::chrono::milliseconds reopen_period = 1000ms;
// A live source that has delivered nothing for this long shows the failure picture, even
// while its read has not given up yet.
constexpr std::chrono::milliseconds stall_limit = 1000ms;
// A server that accepts but sends nothing fails the open or the read within seconds, and
// the reader opens it again.
constexpr std::chrono::milliseconds open_limit = 3000ms;
constexpr std::chrono::milliseconds read_limit = 2000ms;
// How long the destructor waits for the reader to end before leaving it behind: the stream
// library looks at its interrupt callback every 100 ms while it waits for the network.
constexpr std::chrono::milliseconds abandon_after = 150ms;
// Frame rate assumed for a file that tells neither its frame times nor its rate.
constexpr double fallback_fps = 30;
// The largest frame decoded: 50 megapixels, as for the tools' pictures; a camera gives a
// few, and a stream's header claiming more is not given the memory.
constexpr std::int64_t max_frame_pixels = 50'000'000;

// The stream library's log with nothing in it: a damaged part of a stream, or a source that
// cannot be opened, would otherwise write a line per frame or per attempt. Its level will
// not do: the camera library sets it back when it opens a file. The camera library's own
// log is silenced too; the source's problems are said once, in the game's own words.
void silent_log(void*, int, const char*, va_list) {}
void silence_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_callback(silent_log);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// A file or stream URL read through the stream library itself rather than the camera
// library: its blocking calls give up as soon as the source is stopped or the call has taken
// too long (the interrupt callback), and each frame is converted at its own size.
class StreamInput {
 public:
  explicit StreamInput(const std::atomic<bool>* stopping) : stopping_(stopping) {}
  ~StreamInput() { close(); }
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  bool is_open() const { return codec_ != nullptr; }

  // Opens `name` and its best video stream; false with `error` set if it cannot.
  bool open(const std::string& name, std::string* error) {
    close();
    format_ = avformat_alloc_context();
    if (!format_) return fail("out of memory", error);
    format_->interrupt_callback = {&StreamInput::interrupt, this};
    deadline_ = Clock::now() + open_limit;
    int code = avformat_open_input(&format_, name.c_str(), nullptr, nullptr);
    if (code < 0) return fail(av_error_text(code), error);  // `format_` is freed on failure
    if ((code = avformat_find_stream_info(format_, nullptr)) < 0) {
      return fail(av_error_text(code), error);
    }
    const AVCodec* decoder = nullptr;
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder) return fail("not a video", error);
    const AVStream* stream = format_->streams[stream_];
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_ || avcodec_parameters_to_context(codec_, stream->codecpar) < 0) {
      return fail("out of memory", error);
    }
    codec_->max_pixels = max_frame_pixels;
    if ((code = avcodec_open2(codec_, decoder, nullptr)) < 0) {
      return fail(av_error_text(code), error);
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) return fail("out of memory", error);

    AVRational rate =
        stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
    fps_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    has_length_ = stream->nb_frames > 0 || format_->duration > 0;
    return true;
  }

  // Frames a second as the source states it; 0 if it does not.
  double fps() const { return fps_; }
  // Whether the source knows its length: a recording rather than a live stream.
  bool has_length() const { return has_length_; }

  // The next frame as 8-bit BGR at its own size, and its time in the stream. Packets that do
  // not decode are skipped; false at the end, on a failed read, once stopped, or when
  // nothing has decoded for `read_limit`.
  bool read(cv::Mat* picture, double* position_ms) {
    deadline_ = Clock::now() + read_limit;
    for (;;) {
      const int received = avcodec_receive_frame(codec_, frame_);
      if (received == 0) return convert(picture, position_ms);
      if (received == AVERROR_EOF || interrupt(this)) return false;
      // AVERROR(EAGAIN): the decoder wants more; any other error is a frame that did not
      // decode, and the next packet starts afresh.
      if (draining_) return false;
      const int code = av_read_frame(format_, packet_);
      if (code == AVERROR_EOF) {
        draining_ = true;
        avcodec_send_packet(codec_, nullptr);  // the frames the decoder still holds
        continue;
      }
      if (code < 0) return false;
      if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
      av_packet_unref(packet_);
    }
  }

  void close() {
    sws_freeContext(scale_);
    scale_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
    draining_ = false;
  }

 private:
  static int interrupt(void* self) {
    const auto* input = static_cast<const StreamInput*>(self);
    return input->stopping_->load() || Clock::now() > input->deadline_;
  }

  bool fail(const std::string& why, std::string* error) {
    *error = why;
    close();
    return false;
  }

  bool convert(cv::Mat* picture, double* position_ms) {
    const int width = frame_->width;
    const int height = frame_->height;
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    // Bicubic, as the camera library converts: a stream that changes size gets a new
    // conversion from its next frame on.
    scale_ = sws_getCachedContext(scale_, width, height, format, width, height, AV_PIX_FMT_BGR24,
                                  SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scale_) return false;
    // The converter's vector code writes whole blocks, past the end of a row whose width is
    // not a multiple of them: it gets rows with room to spare, and a spare row after the last,
    // and the picture is copied out of them.
    scaled_.create(height + 1, width + kRowSlack, CV_8UC3);
    uint8_t* planes[4] = {scaled_.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(scaled_.step[0]), 0, 0, 0};
    sws_scale(scale_, frame_->data, frame_->linesize, 0, height, planes, strides);
    scaled_(cv::Rect(0, 0, width, height)).copyTo(*picture);

    const AVStream* stream = format_->streams[stream_];
    std::int64_t time = frame_->best_effort_timestamp;
    if (time != AV_NOPTS_VALUE) {
      if (stream->start_time != AV_NOPTS_VALUE) time -= stream->start_time;
      *position_ms = 1000 * static_cast<double>(time) * av_q2d(stream->time_base);
    }
    av_frame_unref(frame_);
    return true;
  }

  const std::atomic<bool>* stopping_;
  Clock::time_point deadline_{};
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* scale_ = nullptr;
  // Pixels of spare room at the end of each converted row (96 bytes).
  static constexpr int kRowSlack = 32;
  cv::Mat scaled_;  // the converter's output, with the room it needs
  int stream_ = -1;
  double fps_ = 0;
  bool has_length_ = false;
  bool draining_ = false;
};

// Why the camera or device of `address` cannot be opened now, looked up before the camera
// library tries (which says only that it failed).
std::string device_problem(const SourceAddress& address) {
  const std::string path = address.kind == SourceAddress::Kind::index
                               ? "/dev/video" + std::to_string(address.index)
                               : address.name;
  const std::string name = address.kind == SourceAddress::Kind::index
                               ? "camera " + address.name + " (" + path + ")"
                               : "device " + quoted(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "no " + name : "cannot open " + name + ": " + std::strerror(errno);
  }
  if (!S_ISCHR(st.st_mode)) return name + " is not a video device";
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open " + name + ": " + std::strerror(errno);  // busy, say
  v4l2_capability capability{};
  const bool is_video = ::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
  ::close(fd);
  if (!is_video) return name + " is not a video device";
  return "cannot open " + name + " as a video capture device";
}

// What an opening of a source gave: its rate and whether it is live, or why it failed.
struct Opening {
  bool opened = false;
  std::string problem;  // when not opened
  double fps = 0;       // as the source states it; 0 if it does not
  bool live = true;     // a camera or a stream without a length, rather than a recording
};

// One frame at `fps`, or at `fallback_fps` for a rate stated wrongly or not at all.
std::chrono::nanoseconds frame_period(double fps) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1 / (fps >= 1 && fps <= 240 ? fps : fallback_fps)));
}

// How long after the frame before a recording's frame is due, `step_ms` after it in the
// recording: that step, as recorded; a step of a second or more, or none, counts as one
// `period`.
std::chrono::nanoseconds recorded_step(double step_ms, std::chrono::nanoseconds period) {
  if (step_ms <= 0 || step_ms >= 1000) return period;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::milli>(step_ms));
}

// The source the reader reads: a camera through Video4Linux, or a file or stream URL
// through the stream library.
class Source {
 public:
  Source(const SourceAddress& address, const std::atomic<bool>* stopping)
      : address_(address),
        is_camera_(address.kind == SourceAddress::Kind::index ||
                   address.kind == SourceAddress::Kind::device),
        stream_(stopping) {}

  bool is_open() const { return is_camera_ ? camera_.isOpened() : stream_.is_open(); }

  Opening open() { return is_camera_ ? open_camera() : open_stream(); }

  // The next picture and, from a file or stream, its time in it (else `position_ms` is left
  // as it is); on a failed read the source is closed, to be opened again.
  bool read(cv::Mat* picture, double* position_ms) {
    if (is_camera_) {
      const bool read = camera_.read(*picture) && !picture->empty();
      if (!read) camera_.release();
      return read;
    }
    const bool read = stream_.read(picture, position_ms);
    if (!read) stream_.close();
    return read;
  }

 private:
  Opening open_camera() {
    Opening opening;
    // Video4Linux alone: trying every camera library in turn costs some 50 ms of CPU per
    // attempt where there is no camera, once a second.
    opening.opened = address_.kind == SourceAddress::Kind::index
                         ? camera_.open(address_.index, cv::CAP_V4L2)
                         : camera_.open(address_.name, cv::CAP_V4L2);
    opening.opened = opening.opened && camera_.isOpened();
    if (opening.opened) {
      opening.fps = camera_.get(cv::CAP_PROP_FPS);
    } else {
      opening.problem = device_problem(address_);
    }
    return opening;
  }

  Opening open_stream() {
    Opening opening;
    if (const std::optional<std::string> kind = source_problem(address_)) {
      opening.problem = *kind;  // a named pipe would hold the opening until a writer came
      return opening;
    }
    const bool is_file = address_.kind == SourceAddress::Kind::file;
    // "file:" so that a file name with a colon is not taken for a protocol.
    std::string why;
    opening.opened = stream_.open(is_file ? "file:" + address_.name : address_.name, &why);
    if (opening.opened) {
      opening.fps = stream_.fps();
      // A stream without a length goes on for ever; a file, or a stream that knows its
      // length, is a recording to be played through.
      opening.live = !is_file && !stream_.has_length();
    } else {
      opening.problem = "cannot open " + quoted(address_.name) + ": " + why;
    }
    return opening;
  }

  const SourceAddress& address_;
  const bool is_camera_;
  cv::VideoCapture camera_;
  StreamInput stream_;
};

}  // namespace

struct CameraSource::State {
  explicit State(SourceAddress address) : address(std::move(address)) {}

  const SourceAddress address;
  // Set without the lock too: the stream library's interrupt callback reads it.
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;  // the reader has let go of the source
  bool live = true;
  bool failing = true;                         // not open, or its last read failed
  bool ended = false;                          // a source of known length played to its end
  std::optional<CameraFrame> fresh;            // read but not given yet
  std::optional<Clock::time_point> last_read;  // when the newest frame was read
  Clock::time_point due{};                     // frame by frame: when `fresh` may be given
  Clock::time_point given_at{};                // when `next` last gave a frame
  std::int64_t dropped = 0;
  std::string said;                   // the problem last given by `problem`
  std::optional<std::string> unsaid;  // a new problem not given yet

  // What an opening of the source changes, under the lock.
  void opened(const Opening& opening) {
    if (!opening.opened) {
      failing = true;
      if (opening.problem != said && !stopping) unsaid = said = opening.problem;
      return;
    }
    said.clear();  // a later failure is worth saying again
    live = opening.live;
  }

  // Under the lock: `frame`, just read, is the next to give. A live source's replaces the
  // one not given yet; a recording's falls due `step` after the one before (the first at
  // once), but never before the game asked for it.
  void keep(CameraFrame frame, bool first, std::chrono::nanoseconds step) {
    if (live) {
      if (fresh) ++dropped;
    } else {
      due = first ? frame.read_at : std::max(due + step, given_at);
    }
    fresh = std::move(frame);
    last_read = fresh->read_at;
    failing = false;
    changed.notify_all();
  }
};

std::optional<SourceAddress> parse_source(const std::string& text) {
  if (text.empty()) return std::nullopt;
  SourceAddress address;
  address.name = text;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), address.index);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    address.kind = SourceAddress::Kind::index;
  } else if (text.rfind("/dev/", 0) == 0) {
    address.kind = SourceAddress::Kind::device;
  } else if (const size_t scheme = text.find("://");
             scheme != std::string::npos && scheme > 0 &&
             std::all_of(text.begin(), text.begin() + scheme, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.';
             })) {
    address.kind = SourceAddress::Kind::url;
  } else {
    address.kind = SourceAddress::Kind::file;
  }
  return address;
}

std::optional<std::string> source_problem(const SourceAddress& address) {
  if (address.kind != SourceAddress::Kind::file) return std::nullopt;
  struct stat st {};
  if (::stat(address.name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  const std::string name = quoted(address.name);
  if (S_ISDIR(st.st_mode)) return name + " is a folder, not a video file";
  if (S_ISFIFO(st.st_mode)) return name + " is a named pipe, not a video file";
  return name + " is not a regular file";
}

CameraSource::CameraSource(SourceAddress address)
    : state_(std::make_shared<State>(std::move(address))), reader_(read_loop, state_) {}

CameraSource::CameraSource(cv::VideoCapture capture) : own_capture_(std::move(capture)) {}

CameraSource::~CameraSource() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  // The stream library's calls and the waits give up at once; a camera driver's read or
  // the opening of a device may not, and the reader then ends on its own, later.
  const bool finished =
      state_->changed.wait_for(lock, abandon_after, [this] { return state_->finished; });
  lock.unlock();
  if (finished) {
    reader_.join();
  } else {
    reader_.detach();
  }
}

CameraSource::Status CameraSource::next(CameraFrame* frame, std::chrono::milliseconds wait) {
  if (!state_) {
    cv::Mat picture;
    if (own_capture_.read(picture) && !picture.empty()) {
      *frame = {picture, Clock::now()};
      return Status::frame;
    }
    std::this_thread::sleep_for(wait);
    return Status::lost;
  }

  State& s = *state_;
  const Clock::time_point deadline = Clock::now() + wait;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (s.fresh && (s.live || now >= s.due)) {
      *frame = std::move(*s.fresh);
      s.fresh.reset();
      s.given_at = now;
      lock.unlock();
      s.changed.notify_all();  // frame by frame, the reader waits for this to read the next
      return Status::frame;
    }
    if (now >= deadline) break;
    s.changed.wait_until(lock, s.fresh && !s.live ? std::min(deadline, s.due) : deadline);
  }
  const bool stalled = s.live && (!s.last_read || Clock::now() - *s.last_read > stall_limit);
  return s.failing || s.ended || stalled ? Status::lost : Status::waiting;
}

std::int64_t CameraSource::dropped() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->dropped;
}

std::optional<std::string> CameraSource::problem() {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::exchange(state_->unsaid, std::nullopt);
}

std::optional<SourceAddress> CameraSource::address() const {
  if (!state_) return std::nullopt;
  return state_->address;
}

void CameraSource::read_loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  silence_libraries();
  {
    Source source(s.address, &s.stopping);
    Clock::time_point next_attempt = Clock::now();
    bool played = false;                 // this opening has given at least one frame
    std::chrono::nanoseconds period{0};  // one frame at the source's own rate
    double last_position_ms = 0;

    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stopping) {
      if (!source.is_open()) {
        if (s.changed.wait_until(lock, next_attempt, [&] { return s.stopping.load(); })) break;
        next_attempt = Clock::now() + reopen_period;
        lock.unlock();
        const Opening opening = source.open();
        lock.lock();
        s.opened(opening);
        if (opening.opened) {
          period = frame_period(opening.fps);
          played = false;
        }
        continue;
      }

      if (!s.live) {
        s.changed.wait(lock, [&] { return s.stopping || !s.fresh; });
        if (s.stopping) break;
      }
      lock.unlock();
      CameraFrame frame;
      double position_ms = last_position_ms;
      const bool read = source.read(&frame.picture, &position_ms);
      frame.read_at = Clock::now();
      lock.lock();

      if (!read) {
        s.failing = true;
        s.changed.notify_all();
        if (!s.live && played) {
          s.ended = true;
          break;
        }
        continue;  // opened again at `next_attempt`: at once if it played for a second
      }
      s.keep(std::move(frame), !played, recorded_step(position_ms - last_position_ms, period));
      last_position_ms = position_ms;
      played = true;
    }
  }  // the source is closed here, before the reader says it has finished
  std::lock_guard<std::mutex> lock(s.mutex);
  s.finished = true;
  s.changed.notify_all();
}
