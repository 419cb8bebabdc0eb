// Reading recorded clips: text clips (parsing, timing, errors) and videos.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "replay_clip.h"
#include "replay_test_util.h"

namespace {

using replay::Clip;
using replay::ClipFrame;
using replay::TextClipEntry;
using replay_test::TempDir;

std::vector<TextClipEntry> parse_ok(const std::string& text, const std::string& base = "") {
  std::istringstream in(text);
  std::vector<TextClipEntry> entries;
  std::string error;
  EXPECT_TRUE(replay::parse_text_clip(in, "clip.txt", base, &entries, &error)) << error;
  return entries;
}

std::string parse_error(const std::string& text) {
  std::istringstream in(text);
  std::vector<TextClipEntry> entries;
  std::string error;
  EXPECT_FALSE(replay::parse_text_clip(in, "clip.txt", "", &entries, &error)) << text;
  return error;
}

TEST(TextClipParse, ReadsPicturesDurationsAndLineNumbers) {
  const auto entries = parse_ok(
      "# a comment\n"
      "\n"
      "a.jpg 1.5\n"
      "  my picture.png\t0.25  \r\n"
      "/abs/b.jpg 2\n",
      "clips");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].picture, "clips/a.jpg");
  EXPECT_DOUBLE_EQ(entries[0].seconds, 1.5);
  EXPECT_EQ(entries[0].line, 3);
  EXPECT_EQ(entries[1].picture, "clips/my picture.png");
  EXPECT_DOUBLE_EQ(entries[1].seconds, 0.25);
  EXPECT_EQ(entries[1].line, 4);
  EXPECT_EQ(entries[2].picture, "/abs/b.jpg");  // absolute paths are kept
  EXPECT_EQ(entries[2].line, 5);
}

TEST(TextClipParse, AByteOrderMarkAndTrailingCommentsAreNotPartOfTheLine) {
  const auto entries = parse_ok("\xEF\xBB\xBFpic.jpg 1 # the first\nmy#2.jpg\t0.5\t# second\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].picture, "pic.jpg");
  EXPECT_DOUBLE_EQ(entries[0].seconds, 1);
  EXPECT_EQ(entries[1].picture, "my#2.jpg");
  EXPECT_DOUBLE_EQ(entries[1].seconds, 0.5);
}

TEST(TextClipParse, AnEchoedLineIsCut) {
  const std::string error = parse_error(std::string(100000, 'x') + "\n");
  EXPECT_NE(error.find("clip.txt:1: expected 'PICTURE SECONDS', got 'xxx"), std::string::npos);
  EXPECT_NE(error.find("(100000 bytes)"), std::string::npos) << error.substr(0, 300);
  EXPECT_LT(error.size(), 300u);
}

TEST(TextClipParse, PathsStayAsWrittenWithoutAFolder) {
  EXPECT_EQ(parse_ok("x/a.jpg 1\n")[0].picture, "x/a.jpg");
}

TEST(TextClipParse, BadLinesNameTheLine) {
  struct Case {
    const char* text;
    const char* expected;  // part of the message
  };
  const Case cases[] = {
      {"a.jpg\n", "clip.txt:1: expected 'PICTURE SECONDS'"},
      {"ok.jpg 1\na.jpg x\n", "clip.txt:2: the duration 'x'"},
      {"a.jpg 0\n", "clip.txt:1: the duration '0'"},
      {"a.jpg -1\n", "clip.txt:1: the duration '-1'"},
      {"a.jpg 1.5s\n", "clip.txt:1: the duration '1.5s'"},
      {"a.jpg inf\n", "clip.txt:1: the duration 'inf'"},
      {"a.jpg nan\n", "clip.txt:1: the duration 'nan'"},
      {"a.jpg 1e999\n", "clip.txt:1: the duration '1e999'"},
      // Decimal digits only: C would read these as 16, 1000 and 0.5.
      {"a.jpg 0x10\n", "clip.txt:1: the duration '0x10'"},
      {"a.jpg 1e3\n", "clip.txt:1: the duration '1e3'"},
      {"a.jpg +0.5\n", "clip.txt:1: the duration '+0.5'"},
      // A comment needs a blank before it, so this duration is "1#x".
      {"a.jpg 1#x\n", "clip.txt:1: the duration '1#x'"},
      {"", "clip.txt: the clip holds no pictures"},
      {"# only a comment\n\n", "clip.txt: the clip holds no pictures"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(parse_error(c.text).find(c.expected), std::string::npos)
        << "clip " << c.text << " gave: " << parse_error(c.text);
  }
}

// Frames per entry when frames lie at i / fps.
std::vector<int> frames_per_entry(const std::vector<double>& seconds, double fps) {
  std::vector<double> ends;
  double total = 0;
  for (double s : seconds) ends.push_back(total += s);
  std::vector<int> counts(seconds.size(), 0);
  for (int i = 0;; ++i) {
    const size_t k = replay::entry_at(ends, i, fps);
    if (k == ends.size()) break;
    ++counts[k];
  }
  return counts;
}

TEST(TextClipTiming, EachPictureGetsTheFramesOfItsTime) {
  EXPECT_EQ(frames_per_entry({0.2, 0.3, 0.5}, 30), (std::vector<int>{6, 9, 15}));
  EXPECT_EQ(frames_per_entry({1.0}, 15), (std::vector<int>{15}));
  // Shorter than a frame: the picture may not be shown at all.
  EXPECT_EQ(frames_per_entry({0.45, 0.01, 0.5}, 10), (std::vector<int>{5, 0, 5}));
  // At any rate the clip's start is its first frame: a frame every 10^7 s still shows the
  // first picture of a 0.5 s clip once.
  EXPECT_EQ(frames_per_entry({0.5}, 1e-7), (std::vector<int>{1}));
  EXPECT_EQ(frames_per_entry({0.2, 0.3}, 0.002), (std::vector<int>{1, 0}));
  // Long clips stay on their timestamps at the highest rate.
  EXPECT_EQ(frames_per_entry(std::vector<double>(3600, 0.1), 1000)[3599], 100);
}

TEST(TextClipTiming, LongClipsDoNotDrift) {
  // 100,000 entries of one frame each (55 minutes at 30 fps), written to 16 digits as a text
  // clip would: exactly one frame each, although the running total is off by rounding.
  const std::vector<double> seconds(100000, 0.0333333333333333);
  const std::vector<int> counts = frames_per_entry(seconds, 30);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), 1), 100000);
}

// Equal frame differences are equal time differences wherever they start, so the game's
// limits compare them equally; k / fps in floating point does not.
TEST(ClipTime, FrameTimesAreExactBinaryFractions) {
  for (const double fps : {30.0, 29.97, 25.0, 15.0, 60.0, 7.0}) {
    for (const int n : {6, 45, 60}) {
      for (long long k = 0; k < 100000; k += 7) {
        ASSERT_EQ(replay::frame_time(k + n, fps) - replay::frame_time(k, fps),
                  replay::frame_time(n, fps))
            << fps << " fps, frames " << k << " and " << k + n;
      }
    }
    // Within 0.1 ms of k / fps over an hour of frames.
    EXPECT_NEAR(replay::frame_time(3600 * 60, fps), 3600 * 60 / fps, 1e-4);
  }
  // Timestamps near the frame grid land on it; others are kept to 2^-32 s.
  EXPECT_EQ(replay::timestamp_time(0.033, 30), replay::frame_time(1, 30));
  EXPECT_EQ(replay::timestamp_time(1.5, 30), replay::frame_time(45, 30));
  EXPECT_EQ(replay::timestamp_time(0.05, 30), std::round(0.05 * 4294967296.0) / 4294967296.0);
}

TEST(ClipKind, TextIsToldFromVideoByItsBytes) {
  TempDir dir;
  replay_test::write_text(dir.file("clip.txt"), "a.jpg 1\n\tb é.jpg 2\r\n");
  replay_test::write_text(dir.file("video.bin"), std::string("RIFF\x10\0\0\0AVI ", 12));
  EXPECT_TRUE(replay::looks_like_text(dir.file("clip.txt")));
  EXPECT_FALSE(replay::looks_like_text(dir.file("video.bin")));
}

cv::Mat solid(int width, int height, const cv::Scalar& bgr) {
  return cv::Mat(height, width, CV_8UC3, bgr);
}

std::vector<ClipFrame> read_all(Clip& clip) {
  std::vector<ClipFrame> frames;
  ClipFrame frame;
  std::string error;
  while (clip.read(&frame, &error)) {
    frame.picture = frame.picture.clone();
    frames.push_back(frame);
  }
  EXPECT_EQ(error, "");
  return frames;
}

TEST(TextClip, HoldsEachPictureForItsTimeRelativeToTheClipFolder) {
  TempDir dir;
  ASSERT_EQ(std::system(("mkdir '" + dir.file("pics") + "'").c_str()), 0);
  cv::imwrite(dir.file("pics/red.png"), solid(40, 30, {0, 0, 255}));
  cv::imwrite(dir.file("pics/blue.png"), solid(20, 10, {255, 0, 0}));
  replay_test::write_text(dir.file("clip.txt"), "pics/red.png 0.1\npics/blue.png 0.2\n");

  std::string error;
  auto clip = Clip::open(dir.file("clip.txt"), 10, &error);
  ASSERT_TRUE(clip) << error;
  EXPECT_EQ(clip->fps(), 10);
  const auto frames = read_all(*clip);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].picture.size(), cv::Size(40, 30));
  EXPECT_EQ(frames[1].picture.size(), cv::Size(20, 10));
  EXPECT_EQ(frames[2].picture.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 0));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].index, i);
    EXPECT_EQ(frames[i].t, replay::frame_time(i, 10));
    EXPECT_NEAR(frames[i].t, i / 10.0, 1e-9);
  }
}

TEST(TextClip, DefaultsToThirtyFramesASecond) {
  TempDir dir;
  cv::imwrite(dir.file("a.png"), solid(8, 8, {1, 2, 3}));
  replay_test::write_text(dir.file("clip.txt"), "a.png 1\n");
  std::string error;
  auto clip = Clip::open(dir.file("clip.txt"), 0, &error);
  ASSERT_TRUE(clip) << error;
  EXPECT_EQ(clip->fps(), replay::default_fps);
  EXPECT_EQ(read_all(*clip).size(), 30u);
}

TEST(DroppingClip, LeavesOutTheFramesNamedAndTheOthersKeepTheirNumbersAndTimes) {
  TempDir dir;
  cv::imwrite(dir.file("a.png"), solid(8, 8, {1, 2, 3}));
  replay_test::write_text(dir.file("clip.txt"), "a.png 0.6\n");
  std::string error;
  std::unique_ptr<Clip> opened = Clip::open(dir.file("clip.txt"), 10, &error);
  ASSERT_TRUE(opened) << error;
  // Frames 0 to 5; 99 lies past the end.
  replay::DroppingClip clip(std::move(opened), {0, 2, 3, 99});
  EXPECT_EQ(clip.fps(), 10);
  EXPECT_EQ(clip.files(), (std::vector<std::string>{dir.file("clip.txt"), dir.file("a.png")}));
  const auto frames = read_all(clip);
  ASSERT_EQ(frames.size(), 3u);
  const int kept[] = {1, 4, 5};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].index, kept[i]);
    EXPECT_EQ(frames[i].t, replay::frame_time(kept[i], 10));
    EXPECT_EQ(frames[i].picture.at<cv::Vec3b>(0, 0), cv::Vec3b(1, 2, 3));
  }
  EXPECT_EQ(clip.dropped(), 3);
}

TEST(ClipOpen, BadClipsFailBeforeTheFirstFrame) {
  TempDir dir;
  cv::imwrite(dir.file("good.png"), solid(8, 8, {1, 2, 3}));
  replay_test::write_text(dir.file("fake.png"), "not a picture\n");
  replay_test::write_text(dir.file("missing.txt"), "good.png 1\nnot_there.png 1\n");
  replay_test::write_text(dir.file("undecodable.txt"), "good.png 1\n\nfake.png 2\n");
  replay_test::write_text(dir.file("badline.txt"), "good.png 1\ngood.png soon\n");
  replay_test::write_text(dir.file("junk.avi"), std::string("\x1a\x45\xdf\xa3\0\0junk", 10));
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0644), 0);  // would block an open() for reading
  replay_test::write_text(dir.file("folder.txt"), "folder 1\n");
  replay_test::write_text(dir.file("pipe.txt"), "pipe 1\n");

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {dir.file("absent.txt"), "no such clip '" + dir.file("absent.txt") + "'"},
      {dir.file("missing.txt"), dir.file("missing.txt") + ":2: no such picture"},
      {dir.file("undecodable.txt"), dir.file("undecodable.txt") + ":3: cannot decode picture"},
      {dir.file("folder"), "clip '" + dir.file("folder") + "' is a folder"},
      {dir.file("pipe"), "clip '" + dir.file("pipe") + "' is a named pipe, not a file"},
      {dir.file("folder.txt"), "folder.txt:1: picture '" + dir.file("folder") + "' is a folder"},
      {dir.file("pipe.txt"),
       "pipe.txt:1: picture '" + dir.file("pipe") + "' is a named pipe, not a file"},
      {dir.file("badline.txt"), dir.file("badline.txt") + ":2: the duration 'soon'"},
      {dir.file("junk.avi"), "cannot read video '" + dir.file("junk.avi") + "'"},
      {dir.file("none_%03d.png"), "no such clip '" + dir.file("none_%03d.png") + "': no file"},
      {dir.file("none_%s.png"), "an image sequence names its frames with one %d or %03d"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(Clip::open(c.path, 0, &error)) << c.path;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.path << " gave: " << error;
  }
}

TEST(TextClip, APictureLostAfterOpeningIsAReadError) {
  TempDir dir;
  cv::imwrite(dir.file("a.png"), solid(8, 8, {1, 2, 3}));
  cv::imwrite(dir.file("b.png"), solid(8, 8, {4, 5, 6}));
  replay_test::write_text(dir.file("clip.txt"), "a.png 0.1\nb.png 0.1\n");
  std::string error;
  auto clip = Clip::open(dir.file("clip.txt"), 10, &error);
  ASSERT_TRUE(clip) << error;
  ASSERT_EQ(std::remove(dir.file("b.png").c_str()), 0);
  ClipFrame frame;
  EXPECT_TRUE(clip->read(&frame, &error));
  EXPECT_FALSE(clip->read(&frame, &error));
  EXPECT_EQ(error, "no such picture '" + dir.file("b.png") + "' (line 2)");
}

// Five frames of 64x48, frame i filled with grey level 40 * i, in a lossless video.
std::string write_video(const TempDir& dir, double fps) {
  const std::string path = dir.file("clip.mkv");
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), fps,
                         cv::Size(64, 48));
  EXPECT_TRUE(writer.isOpened());
  for (int i = 0; i < 5; ++i) writer.write(solid(64, 48, cv::Scalar::all(40 * i)));
  return path;
}

TEST(VideoClip, UsesTheVideosOwnRateUnlessOneIsGiven) {
  TempDir dir;
  const std::string path = write_video(dir, 12);
  for (const double fps : {0.0, 20.0}) {
    std::string error;
    auto clip = Clip::open(path, fps, &error);
    ASSERT_TRUE(clip) << error;
    const double rate = fps > 0 ? fps : 12;
    EXPECT_NEAR(clip->fps(), rate, 1e-6);
    const auto frames = read_all(*clip);
    ASSERT_EQ(frames.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(frames[i].index, i);
      EXPECT_NEAR(frames[i].t, i / rate, 1e-9);
      EXPECT_EQ(frames[i].t, replay::frame_time(i, rate));
      EXPECT_EQ(frames[i].picture.at<cv::Vec3b>(10, 10), cv::Vec3b::all(40 * i));
    }
  }
}

TEST(VideoClip, ImageSequencesRunAtThirtyFramesASecond) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    cv::imwrite(dir.file("f_00" + std::to_string(i) + ".png"), solid(16, 16, cv::Scalar::all(i)));
  }
  std::string error;
  auto clip = Clip::open(dir.file("f_%03d.png"), 0, &error);
  ASSERT_TRUE(clip) << error;
  EXPECT_EQ(clip->fps(), replay::default_fps);
  EXPECT_EQ(read_all(*clip).size(), 3u);
}

// Runs ffmpeg (Debian package ffmpeg) quietly; false if it is missing or fails.
bool ffmpeg(const std::string& arguments) {
  return std::system(
             ("ffmpeg -nostdin -loglevel error -y " + arguments + " 2>/dev/null").c_str()) == 0;
}

// A variable-rate recording: 20 frames at 30 fps, then 25 frames 0.1 s apart (as a camera
// slowing down in poor light gives), 3.07 s in all; frame / rate would make it 1.47 s.
TEST(VideoClip, VariableRateVideosRunOnTheirTimestamps) {
  TempDir dir;
  const std::string path = dir.file("vfr.mkv");
  if (!ffmpeg("-f lavfi -i testsrc=size=64x48:rate=30 -vf "
              "\"setpts='if(lt(N,20),N,20+(N-20)*3)'\" -frames:v 45 -fps_mode vfr "
              "-c:v ffv1 '" +
              path + "'")) {
    GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is needed to make the clip";
  }
  std::string error;
  auto clip = Clip::open(path, 0, &error);
  ASSERT_TRUE(clip) << error;
  const auto frames = read_all(*clip);
  ASSERT_EQ(frames.size(), 45u);
  for (int i = 0; i < 45; ++i) {
    // On the frame grid of 30 fps: exactly the times of frames 0..19, 23, 26, ...
    EXPECT_EQ(frames[i].t, replay::frame_time(i < 20 ? i : 20 + (i - 20) * 3, 30)) << i;
  }
  // With a rate given, the frames are that far apart.
  clip = Clip::open(path, 10, &error);
  ASSERT_TRUE(clip) << error;
  EXPECT_EQ(read_all(*clip).back().t, replay::frame_time(44, 10));
}

std::string read_error(Clip& clip, int* frames) {
  ClipFrame frame;
  std::string error;
  *frames = 0;
  while (clip.read(&frame, &error)) ++*frames;
  return error;
}

// A recording cut short (a copy stopped half way) or a sequence with a damaged frame ends in
// an error naming the frame, not in a shorter clip.
TEST(VideoClip, ACutOrDamagedClipIsAnErrorNamingTheFrame) {
  TempDir dir;
  const std::string whole = write_video(dir, 30);
  const std::string cut = dir.file("cut.mkv");
  const std::string bytes = replay_test::read_text(whole);
  if (!ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -frames:v 45 -c:v ffv1 '" +
              dir.file("long.mkv") + "'")) {
    GTEST_SKIP() << "ffmpeg (Debian package ffmpeg) is needed to make the clip";
  }
  const std::string long_bytes = replay_test::read_text(dir.file("long.mkv"));
  replay_test::write_text(cut, long_bytes.substr(0, long_bytes.size() / 2));

  std::string error;
  int frames = 0;
  auto clip = Clip::open(dir.file("long.mkv"), 0, &error);
  ASSERT_TRUE(clip) << error;
  EXPECT_EQ(read_error(*clip, &frames), "");
  EXPECT_EQ(frames, 45);

  clip = Clip::open(cut, 0, &error);
  ASSERT_TRUE(clip) << error;
  error = read_error(*clip, &frames);
  EXPECT_LT(frames, 45);
  EXPECT_EQ(error.rfind("video '" + cut + "': frame " + std::to_string(frames) + " (at ", 0), 0u)
      << error;
  EXPECT_NE(error.find("cut short or damaged"), std::string::npos) << error;

  for (int i = 0; i < 5; ++i) {
    cv::imwrite(dir.file("f_00" + std::to_string(i) + ".png"), solid(16, 16, cv::Scalar::all(i)));
  }
  replay_test::write_text(dir.file("f_003.png"), "");  // a frame lost in copying
  clip = Clip::open(dir.file("f_%03d.png"), 0, &error);
  ASSERT_TRUE(clip) << error;
  EXPECT_EQ(read_error(*clip, &frames),
            "frame 3: cannot decode picture '" + dir.file("f_003.png") + "'");
  EXPECT_EQ(frames, 3);
}

// A picture turned by its EXIF orientation (as phones save them) plays the same given alone,
// in a text clip or in an image sequence: turned as a camera showed it.
TEST(ClipOpen, OnePictureRuleForEveryKindOfClip) {
  TempDir dir;
  std::vector<unsigned char> jpeg;
  cv::Mat picture = solid(40, 20, {0, 0, 255});
  picture(cv::Rect(0, 0, 10, 10)).setTo(cv::Scalar(255, 0, 0));
  ASSERT_TRUE(cv::imencode(".jpg", picture, jpeg));
  // An APP1 segment whose one EXIF entry is orientation 6: turn 90 degrees clockwise to show.
  const unsigned char exif[] = {0xff, 0xe1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0,    0,    'I', 'I',
                                42,   0,    8,    0,    0,   0,   1,   0,   0x12, 0x01, 3,   0,
                                1,    0,    0,    0,    6,   0,   0,   0,   0,    0,    0,   0};
  jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
  replay_test::write_text(dir.file("turned_000.jpg"), std::string(jpeg.begin(), jpeg.end()));
  replay_test::write_text(dir.file("clip.txt"), "turned_000.jpg 0.1\n");

  for (const std::string& path :
       {dir.file("turned_000.jpg"), dir.file("clip.txt"), dir.file("turned_%03d.jpg")}) {
    std::string error;
    auto clip = Clip::open(path, 10, &error);
    ASSERT_TRUE(clip) << path << ": " << error;
    const auto frames = read_all(*clip);
    ASSERT_EQ(frames.size(), 1u) << path;
    EXPECT_EQ(frames[0].picture.size(), cv::Size(20, 40)) << path;
    // The blue corner, top left as recorded, is top right once turned.
    const cv::Vec3b corner = frames[0].picture.at<cv::Vec3b>(2, 17);
    EXPECT_GT(corner[0], 200) << path;
    EXPECT_LT(corner[2], 60) << path;
  }
}

}  // namespace
