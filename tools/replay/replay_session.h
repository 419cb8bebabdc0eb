#pragma once
// tools/replay/: on the game layer (core.h), the assist (app/) and tools/common/.
//
// The game on a recorded clip: one `Core` fed with the clip's pictures instead of the camera,
// its clock set to each frame's clip time, with the event log and per-stage timings.
//
//   replay::Session session(options);
//   if (!session.ready(&error)) { report(error); }
//   cv::Mat composed;
//   std::vector<replay::Event> events;
//   while (session.play_next(*clip, &composed, &events, &error)) { log(events); events.clear(); }
//   std::cout << session.summary_json() << "\n";

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core.h"
#include "model/inference_path.h"
#include "replay_clip.h"
#include "replay_events.h"

namespace replay {

struct SessionOptions {
  std::optional<std::uint32_t> seed;  // seeds the question generator; none: the game's own
  int threads = 0;                    // tracker threads; 0: the tracker's default
  bool bench = false;                 // keep every frame's stage times for the summary
  bool assist = false;                // draw the player assist over every frame
  // The code that runs the tracker's models.
  model::InferencePath inference = model::InferencePath::automatic;
  counting::Counter counting = counting::Counter::classic;  // how raised fingers are counted
};

// Median and 95th percentile (nearest rank) of `samples`, in the samples' unit; zeros when
// there are none.
struct Spread {
  double median = 0;
  double p95 = 0;
};
Spread spread_of(std::vector<double> samples);

class Session {
 public:
  explicit Session(const SessionOptions& options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False, with `error` set, if the tracker could not be set up as asked.
  bool ready(std::string* error) const;

  // Reads the next frame of `clip` and plays it. Returns false at the end of the clip, or
  // on a read error with `error` set.
  bool play_next(Clip& clip, cv::Mat* composed, std::vector<Event>* events, std::string* error);

  // Plays one recorded picture (not mirrored, any size) at clip time `t` as the game plays a
  // camera frame: mirrored and scaled, then `Core::compose`; an empty picture stands for a
  // failed read, composed on the failure picture. Appends the frame's events and returns the
  // composed frame. If `hands` is given it stands for the tracker's result of this frame
  // (landmarks as the tracker would give them on the mirrored frame).
  cv::Mat play(const cv::Mat& picture, double t, int frame, std::vector<Event>* events,
               const std::vector<HandLandmarkList>* hands = nullptr);

  // The last log line: frames, score, questions, checks and, with `bench`, the stages.
  std::string summary_json() const;

  Core& game() { return game_; }
  const Core& game() const { return game_; }

 private:
  cv::Mat play_from(std::int64_t read_start_ns, const cv::Mat& picture, double t, int frame,
                    std::vector<Event>* events, const std::vector<HandLandmarkList>* hands);

  struct Stages {
    std::vector<double> read, tracker, drawing, input, frame;  // milliseconds
  };

  SessionOptions options_;
  double now_ = 0;  // the game's clock: the clip time of the frame being played
  // The tracker, loaded once, and the hands standing for its result in the frame being played.
  std::shared_ptr<tracker::HandTracker> tracker_;
  const std::vector<HandLandmarkList>* given_hands_ = nullptr;
  Core game_;
  std::string setup_error_;
  Stages stages_;
  int frames_ = 0;
  int questions_ = 0;
  int checks_ = 0;
  double last_t_ = 0;
};

}  // namespace replay
