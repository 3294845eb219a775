// The page's audio engine inside the real program under Xvfb, with ALSA on its
// null device: the capture worklet from the embedded files, decoding of files
// read through the file service, and the desktop resampler through FFmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ffmpeg_fixture.h"
#include "shell_xvfb.h"

namespace ovra::test {
namespace {

std::string audio_test_exe() {
  return (std::filesystem::path(exe_path()).parent_path() / "ovrasound-audio-test").string();
}

void make(const std::vector<std::string>& argv) {
  const auto r = run_process(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

// Two-second 440 Hz tones, and a WAV with more channels than a sound holds.
void make_fixtures(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto tone = [](const char* rate) {
    return std::vector<std::string>{"/usr/bin/ffmpeg",
                                    "-v",
                                    "error",
                                    "-y",
                                    "-f",
                                    "lavfi",
                                    "-i",
                                    std::string("sine=frequency=440:sample_rate=") + rate + ":duration=2",
                                    "-ac",
                                    "2"};
  };
  auto flac = tone("44100");
  flac.insert(flac.end(), {"-c:a", "flac", (folder / "tone.flac").string()});
  auto mp3 = tone("48000");
  mp3.insert(mp3.end(), {"-c:a", "libmp3lame", "-b:a", "192k", (folder / "tone.mp3").string()});
  make(flac);
  make(mp3);
  make({"/usr/bin/sox", "-D", "-n", "-r", "22050", "-c", "1", "-b", "24", (folder / "tone24.wav").string(), "synth",
        "2", "sine", "440", "vol", "0.5"});
  // Noise compresses badly: some 6 MB, long enough to be decoded in pieces.
  make({"/usr/bin/sox", "-D", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", (folder / "noise.flac").string(),
        "synth", "60", "whitenoise"});
  make({"/usr/bin/sox", "-D", "-n", "-r", "44100", "-c", "10", "-b", "16", (folder / "ten.wav").string(), "synth", "1",
        "sine", "440", "vol", "0.5"});
}

class AudioProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(audio_test_exe()))
      GTEST_SKIP() << "no audio test build (page/node_modules was missing when CMake ran)";
    if (!have_real_ffmpeg()) GTEST_SKIP() << "no " << REAL_FFMPEG;
  }
  Xvfb x;
  ShellSession session{x};
  FfmpegFolder ffmpeg;
};

TEST_F(AudioProgram, EngineRunsInTheProgram) {
  const auto folder = session.dir() / "sounds";
  make_fixtures(folder);
  ffmpeg.install_working();
  const auto r =
      session.run({audio_test_exe()}, {"OVRA_AUDIO_SCENARIO=engine", "OVRA_AUDIO_FOLDER=" + folder.string()}, 150);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.out, "FAIL"), std::vector<std::string>{}) << r.out;
  EXPECT_FALSE(lines_starting(r.out, "DONE").empty()) << r.out << r.err;
  for (const char* name : {
           "worklet loads from the embedded files",
           "device list answers",
           "recording with no device ends in words",
           "playback starts without a gesture and its position advances",
           "WAV read by the file service decodes itself",
           "tone.flac decodes through the web view",
           "tone.mp3 decodes through the web view",
           "long FLAC decodes as it does whole",
           "ten-channel WAV is refused in words, and the page lives on",
           "random bytes are refused in words",
           "resample short through FFmpeg",
           "resample above 16 MiB through FFmpeg",
       }) {
    EXPECT_EQ(lines_starting(r.out, std::string("PASS ") + name).size(), 1u) << name << "\n" << r.out;
  }
}

// The resampler goes to the program, never to the web view's own: with no
// FFmpeg the page gets the program's text.
TEST_F(AudioProgram, ResampleWithoutFfmpegFailsWithItsText) {
  const auto r = session.run({audio_test_exe()}, {"OVRA_AUDIO_SCENARIO=no-ffmpeg"}, 60);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_starting(r.out, "PASS resample without FFmpeg fails with its text").size(), 1u) << r.out << r.err;
  EXPECT_EQ(lines_starting(r.out, "FAIL"), std::vector<std::string>{}) << r.out;
}

}  // namespace
}  // namespace ovra::test
