#pragma once
// The editor's own audio engine, run natively: the page's analysis, clip
// preparation and WAV codec, bundled into one script (page/runner) and
// evaluated in JavaScriptCore without a web view. Resampling goes to the same
// FFmpeg path as the editor's `resample_sound` command.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace ovra::runner {

struct PreparedClip {
  std::vector<std::uint8_t> wav;  // 16-bit PCM WAV
  std::string report;             // JSON: head's members, recipe, source_analysis, analysis
};

class Engine {
 public:
  // Evaluates the embedded bundle; fails with the script's own error.
  static Result<std::unique_ptr<Engine>> load();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The AnalysisResult of a WAV file as JSON text, indented for reading.
  // `options` is a JSON object of analyzeSound's options.
  Result<std::string> analyze(std::vector<std::uint8_t> wav, const std::string& options);

  // One clip of a WAV file; `options` is a JSON object of prepareClip's
  // options and `head` a JSON object whose members lead the report.
  Result<PreparedClip> prepare(std::vector<std::uint8_t> wav, const std::string& options, const std::string& head);

 private:
  struct Js;
  explicit Engine(std::unique_ptr<Js> js);
  std::unique_ptr<Js> js_;
};

}  // namespace ovra::runner
