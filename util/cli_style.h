#pragma once
// util/: header-only helpers on CLI11 and the standard library; they include no layer.
//
// One command-line style for every program of the project, on CLI11:
// --help prints the usage on standard output, within 80 columns, and exits 0; --version
// prints "NAME VERSION" and exits 0; a bad option or value is one line on standard error,
// "NAME: what was wrong (see --help)", and exit status 2.
//
//   CLI::App app{"Runs the hand tracker on pictures.", "korvanthiel-track"};
//   int threads = cli_style::default_threads();
//   cli_style::add_threads(app, &threads);
//   model::InferencePath inference = model::InferencePath::automatic;
//   cli_style::add_inference(app, &inference);
//   app.add_option("--repeat", repeat, "runs to time")
//       ->type_name("N")
//       ->transform(cli_style::whole_number(1, 1000000));
//   if (const auto done = cli_style::parse(app, argc, argv)) return *done;
//
// The help names an option's value by its type_name() alone: every option that takes a
// value is given one ("N", "DIR", "VIDEO"), and the validators here have no description,
// which CLI11 would append to it ("INT:INT in [1 - 15]").

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef KV_VERSION
#define KV_VERSION "unknown"
#endif

namespace cli_style {

// The width the help keeps within, and where the options' descriptions begin.
constexpr std::size_t help_width = 80;
constexpr std::size_t description_column = 24;

// The machine's cores: the largest useful --threads.
inline int max_threads() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The default of --threads: two where there are two cores, else one.
inline int default_threads() { return std::min(2, max_threads()); }

// A whole decimal number from `lo` to `hi`, to be given as a transform: CLI11 reads numbers
// as C does, so 0x10 would be 16 and 010 would be 8; this takes decimal digits only, with
// an optional minus, and passes the number on without leading zeros.
inline CLI::Validator whole_number(long long lo, long long hi) {
  return CLI::Validator(
      [lo, hi](std::string& text) -> std::string {
        long long value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, failure] = std::from_chars(text.data(), end, value);
        if (text.empty() || stop != end ||
            (failure != std::errc() && failure != std::errc::result_out_of_range)) {
          return "'" + text + "' is not a whole number";
        }
        const bool below = failure == std::errc() ? value < lo : text[0] == '-';
        const bool above = failure == std::errc() ? value > hi : text[0] != '-';
        if (below) return "must be at least " + std::to_string(lo);
        if (above) return "must be at most " + std::to_string(hi);
        text = std::to_string(value);
        return "";
      },
      "");
}

// A decimal number (digits with an optional fraction and minus, no exponent) above `above`
// and at most `at_most`, to be given as a check.
inline CLI::Validator decimal_number(double above, double at_most) {
  return CLI::Validator(
      [above, at_most](std::string& text) -> std::string {
        double value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, failure] =
            std::from_chars(text.data(), end, value, std::chars_format::fixed);
        if (text.find_first_not_of("-0123456789.") != std::string::npos || failure != std::errc() ||
            stop != end) {
          return "'" + text + "' is not a decimal number such as 29.97";
        }
        std::ostringstream bound;
        if (!(value > above)) {
          bound << "must be above " << above;
        } else if (value > at_most) {
          bound << "must be at most " << at_most;
        }
        return bound.str();
      },
      "");
}

// An existing folder, to be given as a check.
inline CLI::Validator existing_folder() {
  return CLI::Validator(
      [](const std::string& path) -> std::string {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) return "";
        return std::filesystem::exists(path, error) ? "'" + path + "' is not a folder"
                                                    : "no such folder '" + path + "'";
      },
      "");
}

// --threads N, from 1 to the machine's cores.
inline CLI::Option* add_threads(CLI::App& app, int* threads) {
  return app.add_option("--threads", *threads, "worker threads, 1 to the number of cores")
      ->type_name("N")
      ->transform(whole_number(1, max_threads()))
      ->capture_default_str();
}

// `text` broken at spaces into lines that end by column `width` (a longer word keeps a
// line of its own), the first starting at column `indent` (the caller writes that
// indentation) and the others led by `indent` spaces; a line break in `text` starts a new
// line.
inline std::string wrap(const std::string& text, std::size_t width, std::size_t indent) {
  std::string out;
  std::size_t column = indent;
  std::istringstream lines(text);
  std::string line;
  for (bool first_line = true; std::getline(lines, line); first_line = false) {
    if (!first_line) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    }
    std::istringstream words(line);
    std::string word;
    for (bool first_word = true; words >> word; first_word = false) {
      if (!first_word && column + 1 + word.size() > width) {
        out += "\n" + std::string(indent, ' ');
        column = indent;
      } else if (!first_word) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
    }
  }
  return out;
}

// The help's layout: the program's description and footer wrapped, each option as
// "  --name VALUE" with its description and default wrapped beside it.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    const std::string& text = app->get_description();
    return text.empty() ? "" : wrap(text, help_width, 0) + "\n";
  }

  std::string make_footer(const CLI::App* app) const override {
    const std::string& text = app->get_footer();
    return text.empty() ? "" : wrap(text, help_width, 0) + "\n";
  }

  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    std::string left = "  " + make_option_name(opt, is_positional) + make_option_opts(opt);
    std::string description = opt->get_description();
    if (!opt->get_default_str().empty()) description += " (default " + opt->get_default_str() + ")";
    if (left.size() + 1 > description_column) {
      left += "\n" + std::string(description_column, ' ');
    } else {
      left.resize(description_column, ' ');
    }
    return left + wrap(description, help_width, description_column) + "\n";
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    const bool many = opt->get_expected_max() == CLI::detail::expected_max_vector_size;
    if (opt->get_positional()) return many ? "..." : "";
    if (opt->get_type_size() == 0) return "";
    return " " + opt->get_type_name() + (many ? "..." : "");
  }
};

// --inference auto|avx2|xnnpack: which code runs the models, stored in `path`, an
// InferencePath of the model layer (taken as a parameter, as this header sits below it):
// auto, the default, is the processor's fastest.
template <typename Path>
CLI::Option* add_inference(CLI::App& app, Path* path) {
  const auto chosen = [path](const std::string& name) {
    *path = name == "avx2" ? Path::avx2 : name == "xnnpack" ? Path::xnnpack : Path::automatic;
  };
  return app
      .add_option_function<std::string>("--inference", chosen,
                                        "which code runs the models: auto (the fastest the "
                                        "processor has), avx2 (this project's kernels) or xnnpack")
      ->type_name("auto|avx2|xnnpack")
      ->check(CLI::Validator(
          [](std::string& name) -> std::string {
            return name == "auto" || name == "avx2" || name == "xnnpack"
                       ? ""
                       : "'" + name + "' is not auto, avx2 or xnnpack";
          },
          ""))
      ->default_str("auto");
}

// Parses the command line; an exit status when the program is to stop at once (help,
// version, or a bad command line), nothing when it is to go on.
inline std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "print this help and exit");
  app.set_version_flag("--version", app.get_name() + " " + KV_VERSION,
                       "print the program's name and version and exit");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& v) {
    std::cout << v.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    const std::vector<std::string> extras = app.remaining();
    if (dynamic_cast<const CLI::RequiredError*>(&e) && !extras.empty()) {
      // CLI11 finds a missing argument before an unknown one, but the unknown one (a
      // mistyped option, say) is the mistake to name.
      what = CLI::ExtrasError(extras).what();
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.size() > 8 &&
               what.compare(what.size() - 8, 8, " missing") == 0) {
      // "--threads: 1 required N missing"
      what = what.substr(0, what.find(": ")) + ": needs a value";
    }
    std::replace(what.begin(), what.end(), '\n', ' ');
    std::cerr << app.get_name() << ": " << what << " (see --help)\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace cli_style
