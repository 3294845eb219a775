/*
 * Runs the ovrasound-audio command line. run picks a command by the first argument, and each
 * command parses the rest with parse. Errors are printed through shown, so names from recipes and
 * arguments cannot act on the terminal. analyze reads one WAV file, hands its bytes and numeric
 * options as compact JSON to the loaded Engine, and prints its report. cut reads a recipe, checks
 * source digests and every clip target before loading the engine, then prepares and writes each
 * clip in recipe order, printing one line per clip and removing folders it made if a clip fails.
 * ffmpeg prints the resampler's FFmpeg build info as JSON.
 */
#include "runner/command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json_write.h"
#include "ffmpeg/probe.h"
#include "runner/cuts.h"
#include "runner/engine.h"
#include "sounds/atomic_write.h"
#include "sounds/read.h"
#include "sounds/resample.h"

namespace ovra::runner {
namespace {

// The exit codes USAGE lists; each command returns a literal 0 on success.
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_USAGE = 2;

// Printed as it stands for --help, -h or help. Nothing ties it to the option lists given to parse,
// so an option added there has to be added here by hand.
constexpr const char* USAGE =
    "Usage:\n"
    "  ovrasound-audio analyze FILE.wav [--start SECONDS] [--end SECONDS] [--bins N] [--threshold LEVEL]\n"
    "  ovrasound-audio cut RECIPE.json --out FOLDER [--overwrite]\n"
    "  ovrasound-audio ffmpeg\n"
    "  ovrasound-audio --help\n"
    "\n"
    "analyze  Print the measurements of a WAV file as JSON: peak, RMS and DC per channel,\n"
    "         near-full-scale samples, frames and runs (threshold 0.9999 unless given), and\n"
    "         with --bins a coarse waveform. Silence's dB values are null.\n"
    "cut      Prepare every clip of a cut recipe, as the editor's Prepare clip does, and write\n"
    "         each as a 16-bit PCM WAV under FOLDER, replacing a file there only with\n"
    "         --overwrite. A source is never overwritten and nothing is written outside\n"
    "         FOLDER. Prints one JSON line per clip written: its path, its source, the\n"
    "         recipe used and the measurements of the source stretch and of the clip. A\n"
    "         failed batch keeps the clips written before the failure, and no folder it\n"
    "         made for the rest.\n"
    "ffmpeg   Report the FFmpeg build that resampling uses (path, version, licence) as JSON.\n"
    "\n"
    "A cut recipe (paths of sources relative to the recipe, of clips to FOLDER):\n"
    "  {\"format\": \"OvraSoundCuts\", \"version\": 1,\n"
    "   \"sources\": [{\"file\": \"take.wav\", \"sha256\": \"<64 hexadecimal digits>\"}],\n"
    "   \"cuts\": [{\"file\": \"take.wav\", \"clip\": \"hits/hit-1.wav\", \"at\": 1.5, \"secs\": 0.4}]}\n"
    "\"SoundCuts\" is accepted as the format too; \"sources\" is optional. Each cut's other\n"
    "members are the preparation options: at, secs, mono, sample_rate, peak, peak_db, rms,\n"
    "edge, tail, loop, fade, peakOver.\n"
    "\n"
    "Exit status: 0 success, 1 error, 2 usage error.\n";

// A message as the terminal should show it: names come from recipes and
// command lines, and a NUL in one would end the message there, while other
// control characters would act on the terminal; each is shown as \xNN.
std::string shown(const std::string& message) {
  // Bytes from 0x20 up, except DEL, pass unchanged, including the bytes of multibyte UTF-8
  // characters. A tab (0x09) becomes \x09 and a NUL becomes \x00.
  std::string out;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
      continue;
    }
    // Five bytes: the backslash, the x, two hex digits and snprintf's terminating NUL.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
  }
  return out;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "ovrasound-audio: %s\nTry 'ovrasound-audio --help'.\n", shown(message).c_str());
  return EXIT_USAGE;
}

int error(const std::string& message) {
  std::fprintf(stderr, "ovrasound-audio: %s\n", shown(message).c_str());
  return EXIT_ERROR;
}

// Flushed after every line, so each clip's report reaches a reader as soon as that clip is
// written, even if a later clip fails.
void print_line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Arguments after the command: operands in order, options by name. An option
// in `valued` takes the next argument (or the text after "=").
struct Arguments {
  std::vector<std::string> operands;
  std::map<std::string, std::string> options;
};

// Starts at argv[2], since argv[1] is the command. Any argument that does not begin with two
// dashes, including "-" and single-dash forms, is an operand, and after "--" every argument is.
// For example, "cut r.json --out=dir --overwrite" gives the operand r.json, out "dir" and
// overwrite "".
Result<Arguments> parse(int argc, char** argv, const std::vector<std::string>& valued,
                        const std::vector<std::string>& flags) {
  Arguments out;
  bool operands_only = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (operands_only || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      out.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      operands_only = true;
      continue;
    }
    std::optional<std::string> value;
    // The split is at the first '=': "--out=a=b" gives name out and value a=b.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const std::string name = arg.substr(2);
    if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      // Without "=", a valued option takes the next argument whatever it is, so "--out
      // --overwrite" sets out to "--overwrite".
      if (!value) {
        if (i + 1 >= argc) return fail(arg + " needs a value");
        value = argv[++i];
      }
    } else if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      if (value) return fail(arg + " takes no value");
      // A flag is stored as an empty value; callers only test whether it is present with count().
      value = "";
    } else {
      return fail("unknown option " + arg);
    }
    // A repeated option is refused even when both values are the same.
    if (out.options.count(name)) return fail(arg + " is given twice");
    out.options[name] = *value;
  }
  return out;
}

std::string absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

int analyze(int argc, char** argv) {
  // Every analyze option is numeric. Its value must parse wholly as a finite double, so "--bins
  // 8x", an empty value and "--start inf" are all usage errors.
  auto args = parse(argc, argv, {"start", "end", "bins", "threshold"}, {});
  if (!args) return usage_error(args.error());
  if (args->operands.size() != 1) return usage_error("analyze takes one WAV file");
  nlohmann::json options = nlohmann::json::object();
  for (const auto& [name, text] : args->options) {
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(number)) return usage_error("--" + name + " needs a number");
    // Stored under the name without dashes, e.g. {"bins":16,"start":1.5}; the engine gives the
    // numbers their meaning.
    options[name] = number;
  }
  const std::string& file = args->operands.front();
  sounds::SoundFiles read;
  // The path is made absolute before reading, and the SoundFiles object is a fresh one used only
  // for this read.
  auto bytes = sounds::read_sound_bytes(absolute(file), read);
  if (!bytes) return error(file + ": " + bytes.error());
  auto engine = Engine::load();
  if (!engine) return error(engine.error());
  auto report = (*engine)->analyze(std::move(*bytes), compact_json(options));
  if (!report) return error(file + ": " + report.error());
  print_line(*report);
  return 0;
}

// Every target is found and checked before the first clip is made, and no
// folder is made before then either: a recipe that would overwrite without
// leave or write twice leaves nothing behind.
int cut(int argc, char** argv) {
  // --out must be present and non-empty. --overwrite is a flag, and its presence alone turns on
  // replacement.
  auto args = parse(argc, argv, {"out"}, {"overwrite"});
  if (!args) return usage_error(args.error());
  if (args->operands.size() != 1) return usage_error("cut takes one recipe");
  if (!args->options.count("out") || args->options["out"].empty()) return usage_error("cut needs --out FOLDER");
  const bool overwrite = args->options.count("overwrite") != 0;

  auto recipe = read_recipe(args->operands.front());
  if (!recipe) return error(recipe.error());
  // Only sources with a digest are read here, so a wrong SHA-256 fails before any target is
  // checked. Sources without a digest are first read when their clip is made.
  for (const auto& source : recipe->sources) {
    if (!source.sha256) continue;
    if (auto checked = read_source(source); !checked) return error(checked.error());
  }
  // The folder may not exist yet. Then out has no descriptor and nothing is made until the first
  // clip is ready.
  auto out = find_output_folder(args->options["out"]);
  if (!out) return error(out.error());

  std::vector<std::string> targets;
  std::set<std::string> seen;
  for (const auto& cut : recipe->cuts) {
    // Passing nullptr for made makes this a check only: it walks the existing folders and stops at
    // the first missing one.
    auto target = clip_target(*out, cut.clip, nullptr);
    if (!target) return error(target.error());
    // Duplicates are caught on the resolved path, so "hits/a.wav", "hits/./a.wav" and
    // "hits//a.wav" collide.
    if (!seen.insert(target->path).second) return error("clip " + cut.clip + ": the recipe writes it twice");
    struct stat st {};
    // The file can only exist if its folder already does. The lookup does not follow a link named
    // like the clip. A regular file that is one of the sources, by device and inode, is refused
    // even with --overwrite.
    if (target->folder && fstatat(target->folder.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      for (const auto& source : recipe->sources) {
        if (S_ISREG(st.st_mode) && st.st_dev == source.device && st.st_ino == source.inode) {
          return error("clip " + cut.clip + ": would overwrite the source " + source.file);
        }
      }
      if (!overwrite) return error("clip " + cut.clip + ": exists; add --overwrite to replace it");
    }
    targets.push_back(std::move(target->path));
  }

  auto engine = Engine::load();
  if (!engine) return error(engine.error());
  // --overwrite chooses whether atomic_write may replace an existing file.
  const auto mode = overwrite ? sounds::WriteMode::replace : sounds::WriteMode::no_clobber;
  MadeFolders made;
  // Written as a lambda returning Status, so every failure passes through the single cleanup
  // below.
  const auto clips = [&]() -> Status {
    for (std::size_t i = 0; i < recipe->cuts.size(); ++i) {
      const Cut& cut = recipe->cuts[i];
      // cut.source is the index that add_source gave, which always points into recipe->sources.
      const Source& source = recipe->sources[cut.source];
      const std::string where = "clip " + cut.clip + ": ";
      // Every cut reads its source again and checks any digest again, so a source changed since
      // the check above still fails here.
      auto bytes = read_source(source);
      if (!bytes) return fail(where + bytes.error());
      const nlohmann::json head = {{"clip", targets[i]}, {"file", source.file}};
      auto clip = (*engine)->prepare(std::move(*bytes), compact_json(cut.options), compact_json(head));
      if (!clip) return fail(where + clip.error());
      // The clip's folders are made once there is a clip to put in them.
      if (auto folder = make_output_folder(*out, made); !folder) return folder.failure();
      // This second walk passes made, so it creates the clip's missing subfolders and returns an
      // open descriptor of its folder for the write.
      auto target = clip_target(*out, cut.clip, &made);
      if (!target) return target.failure();
      if (auto written = sounds::atomic_write(*target, clip->wav, mode); !written) {
        return fail(where + written.error());
      }
      // A clip's report is printed only after its file is written.
      print_line(clip->report);
    }
    return {};
  };
  // Clips written before the failure stay. Only folders recorded in made are removed, and rmdir
  // leaves any that already hold a file.
  if (auto done = clips(); !done) {
    // Folders made for a clip that was never written go again.
    made.remove_empty();
    return error(done.error());
  }
  return 0;
}

// No options are accepted, so any --name is reported as unknown.
int ffmpeg_report(int argc, char** argv) {
  auto args = parse(argc, argv, {}, {});
  if (!args) return usage_error(args.error());
  if (!args->operands.empty()) return usage_error("ffmpeg takes no arguments");
  auto info = sounds::ffmpeg_info_blocking();
  if (!info) return error(info.error());
  print_line(compact_json(ffmpeg::to_json(*info)));
  return 0;
}

}  // namespace

// The help forms are recognised only as the first argument. Help goes to standard output with
// status 0, while usage errors go to standard error with status 2.
int run(int argc, char** argv) {
  if (argc < 2) return usage_error("name a command: analyze, cut or ffmpeg");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (command == "analyze") return analyze(argc, argv);
  if (command == "cut") return cut(argc, argv);
  if (command == "ffmpeg") return ffmpeg_report(argc, argv);
  return usage_error("unknown command " + command);
}

}  // namespace ovra::runner
