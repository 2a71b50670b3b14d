/*
 * Turns the arguments into Options with CLI11. The device defaults to deviceUID, and two custom
 * validators reject malformed counts and seconds with their own messages. --help and --version
 * come back as exit 0 and every usage error as 64. Before returning, parse raises the timeout so
 * that it covers the requested duration.
 */
#include "tools/capture/Options.h"

#include <CLI/CLI.hpp>

#include "common/Constants.h"
#include "common/Identity.h"

namespace orvanta::capture {

namespace {

// Checks that name what was wrong, instead of CLI11's ranges of doubles.
const CLI::Validator wholeNumber(
    [](std::string& value) -> std::string {
      size_t used = 0;
      try {
        // std::stol throws on text that is not a number and on out-of-range values. The used ==
        // size check rejects trailing text such as "5x".
        if (std::stol(value, &used) >= 0 && used == value.size()) return {};
      } catch (const std::exception&) {
      }
      return "wants a whole number of 0 or more, not '" + value + "'";
    },
    "N");
const CLI::Validator positiveSeconds(
    [](std::string& value) -> std::string {
      size_t used = 0;
      try {
        // The same full-string rule applies here, so "2s" is rejected. The value must also be
        // strictly above zero.
        if (std::stod(value, &used) > 0 && used == value.size()) return {};
      } catch (const std::exception&) {
      }
      return "wants a positive number of seconds, not '" + value + "'";
    },
    "SECONDS");

}  // namespace

Parsed parse(int argc, char** argv) {
  Options options;
  // The default is set before add_option so that capture_default_str can show it in --help.
  options.device = deviceUID;
  CLI::App app{
      "Reads frames from the camera's source stream, as any video application would, and saves or streams them.\n"
      "Prints one JSON summary line at the end (on standard error when the video goes to standard output).\n"
      "Reads on across a restart of the camera's extension; a camera that stays away ends it with exit 3.",
      "orvanta-capture"};
  app.set_version_flag("--version", productVersion);
  app.add_option("--device", options.device, "UID of the camera to read")->capture_default_str();
  app.add_option("--frames", options.frames, "frames to read; 0 reads until --duration ends")
      ->check(wholeNumber)
      ->capture_default_str();
  app.add_option("--raw", options.raw, "write the frames' BGRA rows, packed, to PATH");
  app.add_option("--png", options.png, "write the last frame as a PNG to PATH");
  app.add_option("--y4m", options.y4m, "write the video as YUV4MPEG2 to PATH, or - for standard output");
  app.add_option("--timeout", options.timeout, "give up after SECONDS without the camera or its frames")
      ->check(positiveSeconds)
      ->capture_default_str();
  app.add_flag("--stamped", options.stamped,
               "frames carry the producer's CLOCK_MONOTONIC nanoseconds in their first 8 RGBA bytes: report latency");
  app.add_option("--duration", options.duration, "read for SECONDS")->check(positiveSeconds);
  app.add_option("--png-every", options.pngEvery, "rewrite the PNG snapshot every SECONDS while running")
      ->check(positiveSeconds);
  app.add_option("--report-every", options.reportEvery, "print a JSON status line every SECONDS")
      ->check(positiveSeconds);
  try {
    app.parse(argc, argv);
    // Zero frames with no duration would never end. This check sits inside the try, so it is
    // reported like any CLI11 error and exits 64.
    if (options.frames == 0 && options.duration == 0) {
      throw CLI::ValidationError("--frames", "--frames 0 needs --duration");
    }
  } catch (const CLI::ParseError& error) {
    // CLI11 signals --help and --version by throwing with exit code 0, and app.exit prints their
    // text.
    if (error.get_exit_code() == 0) {
      app.exit(error);  // --help or --version
      return 0;
    }
    std::fprintf(stderr, "orvanta-capture: %s\nRun with --help for the options.\n", error.what());
    return 64;
  }
  // The timeout is raised to at least duration + 5 s. For example, --duration 30 with the default
  // timeout of 10 becomes 35.
  if (options.duration > 0 && options.timeout < options.duration + 5) options.timeout = options.duration + 5;
  return options;
}

}  // namespace orvanta::capture
