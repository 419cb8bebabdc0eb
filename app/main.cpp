#include <malloc.h>

#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "app/assist.h"
#include "app/display_check.h"
#include "camera/camera_list.h"
#include "camera/camera_source.h"
#include "cli_style.h"
#include "core.h"
#include "counting/counter_option.h"

extern "C" {
extern const unsigned char kv_icon_png[], kv_icon_png_end[];
}

namespace {

// --ops and --max-result: the questions of an easier game.
void add_question_rules(CLI::App& app, QuestionRules* rules) {
  const CLI::Validator operators(
      [](std::string& text) -> std::string {
        if (text.empty() || text.find_first_not_of("+-x/") != std::string::npos) {
          return "any of +-x/, not \"" + text + "\"";
        }
        return {};
      },
      "");
  app.add_option("--ops", rules->ops, "the operators of the questions: any of +-x/")
      ->type_name("OPS")
      ->check(operators)
      ->capture_default_str();
  app.add_option("--max-result", rules->max_result,
                 "the largest result, 1 to 99; operands go up to one more")
      ->type_name("N")
      ->transform(cli_style::whole_number(1, 99))
      ->capture_default_str();
}

// The command line into `options`, and whether to list the cameras instead of playing; an
// exit status when the program is to stop at once.
std::optional<int> parse_command_line(int argc, const char* const* argv, GameOptions* options,
                                      bool* show_cameras) {
  CLI::App app{"The arithmetic game answered with raised fingers in front of a camera.",
               "korvanthiel"};
  const CLI::Validator source_check(
      [](std::string& text) -> std::string {
        const std::optional<SourceAddress> address = parse_source(text);
        if (!address) return "not a camera index, device, file or URL: \"" + text + "\"";
        if (address->kind == SourceAddress::Kind::file && !std::filesystem::exists(text)) {
          return "no such file: " + text;
        }
        return source_problem(*address).value_or("");
      },
      "");
  app.add_option("--camera", options->camera,
                 "camera index (0 is the first camera), device (/dev/video2), video file or "
                 "stream URL (http://HOST:PORT/PATH)")
      ->type_name("INDEX|DEVICE|FILE|URL")
      ->check(source_check)
      ->capture_default_str();
  options->threads = cli_style::default_threads();
  cli_style::add_threads(app, &options->threads);
  app.add_flag("--stats", options->stats,
               "once a second, one line on stderr: frames shown per second, frames dropped, "
               "median tracker time, median and p95 age of the frame shown, frames shown "
               "over 33 ms old");
  app.add_flag("--assist", options->assist,
               "draw what the game sees and guide the player: the count a sample would type, "
               "the time to the next sample, the entry band, outlined texts, hints, and the "
               "answer as checked with Right/Wrong");
  app.add_flag("--list-cameras", *show_cameras,
               "list the cameras: index, device, name and whether they give colour frames");
  app.add_flag("--fullscreen", options->fullscreen,
               "fill the screen with the picture, its aspect kept (black bars)");
  add_question_rules(app, &options->questions);
  counting::add_counter_option(app, &options->counting);
  app.footer(
      "Keys: q shows or hides the hand skeletons; Escape quits, and so does closing the "
      "window.\n\n"
      "Exit status: 0 ended by Escape or by closing the window, 1 no display, 2 bad command "
      "line, 128 + N ended by signal N (130 for Ctrl-C).");
  if (const std::optional<int> done = cli_style::parse(app, argc, argv)) return done;
  if (!has_questions(options->questions)) {
    std::cerr << app.get_name() << ": --ops " << options->questions.ops << " with --max-result "
              << options->questions.max_result << " leaves no question to ask (see --help)\n";
    return 2;
  }
  return std::nullopt;
}

// --list-cameras: one line per camera, or one saying there is none.
int print_cameras() {
  const std::string sysfs = "/sys/class/video4linux";
  int shown = 0;
  for (const CameraInfo& camera : list_cameras(sysfs)) {
    if (!listed(camera)) continue;
    std::cout << camera_line(camera) << "\n";
    ++shown;
  }
  if (!shown) std::cout << "no camera found: " << sysfs << " lists no video capture device\n";
  return 0;
}

// The window's icon, the PNG built into the game (packaging/korvanthiel_icon.S.in), decoded
// only when the window asks for it: Qt can make a picture only once the window library has
// started it, and that is after main gives the application its icon.
class BuiltInIcon : public QIconEngine {
 public:
  QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
    QPixmap icon;
    icon.loadFromData(kv_icon_png, static_cast<unsigned>(kv_icon_png_end - kv_icon_png), "PNG");
    return icon.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
  }
  // The sizes the window system is offered: a panel's, a switcher's and the picture's own.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) const override {
    return {QSize(32, 32), QSize(64, 64), QSize(128, 128)};
  }
  QIconEngine* clone() const override { return new BuiltInIcon; }
};

// Each frame makes and drops a few pictures of 2-3 MB: the decoded camera frame, its scaled
// and mirrored copies, the tracker's RGB copy. By default glibc hands memory of that size back
// to the kernel when it is freed and takes it again, page fault by page fault, when the next
// frame writes it: some 9 % of a core at 30 frames a second, most of the game's time in the
// kernel. Kept by the process, it is reused as it is; the game holds little more than one
// frame's worth of it.
void keep_freed_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes: pictures come from the heap
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  GameOptions options;
  bool show_cameras = false;
  if (const std::optional<int> done = parse_command_line(argc, argv, &options, &show_cameras)) {
    return *done;
  }
  if (show_cameras) return print_cameras();
  DisplayConnection display(nullptr, xcb_disconnect);
  if (const std::optional<DisplayProblem> problem = display_problem(&display)) {
    std::cerr << "no display: "
              << (problem->kind == DisplayProblem::Kind::unset
                      ? "DISPLAY is not set; korvanthiel needs a window system"
                      : "cannot connect to the X display \"" + problem->display + "\"")
              << "\n";
    return 1;
  }
  // OpenCV starts Qt with an empty program name, which leaves the window without a WM_CLASS;
  // desktops find the window's entry (StartupWMClass=Korvanthiel) and group it by that class.
  // Qt takes the class from the application name and the instance from RESOURCE_NAME.
  QCoreApplication::setApplicationName("Korvanthiel");
  setenv("RESOURCE_NAME", "korvanthiel", 0);
  // The window's own icon (_NET_WM_ICON), which desktops show in the task bar and switcher.
  QGuiApplication::setWindowIcon(QIcon(new BuiltInIcon));
  // Where the window is not of the picture's aspect (full screen), the window library
  // keeps the picture's aspect and leaves the rest of the window in the palette's window
  // colour: black bars, rather than the light grey of widgets.
  QPalette palette;
  palette.setColor(QPalette::Window, Qt::black);
  QGuiApplication::setPalette(palette);
  keep_freed_memory();
  Core window_manager("Korvanthiel", cv::Size(1100, 700), options);
  if (options.assist) show_assist(window_manager);
  window_manager.run();
  return 0;
}
