/*
 * Tests the resampling path in order: parse_resample_rate reads the rate header,
 * check_resample_request checks the rate and then the body, and resample_arguments builds the
 * FFmpeg command line that resample_blocking runs to produce a float WAV. The first three tests
 * need no FFmpeg. The RealResample fixture skips its tests unless a working build can be installed
 * into a test folder. The last test installs wrapper scripts and expects resample_blocking and
 * ffmpeg_info_blocking to refuse them with the same text.
 */
#include <gtest/gtest.h>

#include <future>

#include "ffmpeg_fixture.h"
#include "sounds/resample.h"

namespace ovra::sounds {
namespace {

using test::FfmpegFolder;

TEST(ResampleRate, Table) {
  // Accepted values are plain decimal digits, with at most one leading plus and any number of
  // leading zeros, from 8000 to 192000 inclusive. Everything else gets the one shared message:
  // values just outside the range, a minus sign or a doubled plus, decimals, surrounding
  // whitespace, numbers past 32 bits, suffixes, hex, a non-ASCII byte string and an absent header.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint32_t>>> cases = {
      {"8000", 8000},
      {"192000", 192000},
      {"44100", 44100},
      {"+48000", 48000},
      {"044100", 44100},
      {"000000000000000000000000000044100", 44100},
      {"7999", {}},
      {"192001", {}},
      {"0", {}},
      {"-48000", {}},
      {"48000.0", {}},
      {" 48000", {}},
      {"48000 ", {}},
      {"48000\t", {}},
      {"", {}},
      {"+", {}},
      {"++48000", {}},
      {"4294967295", {}},
      {"4294967296", {}},
      {"99999999999999999999", {}},
      {"48k", {}},
      {"0x1F40", {}},
      {"\xd9\xa4\xd9\xa8", {}},
      {std::nullopt, {}},
  };
  for (const auto& [header, expected] : cases) {
    const std::string label = header ? "'" + *header + "'" : "absent";
    const auto rate = parse_resample_rate(header ? std::optional<std::string_view>(*header) : std::nullopt);
    if (expected) {
      ASSERT_TRUE(rate.ok()) << label;
      EXPECT_EQ(*rate, *expected) << label;
    } else {
      ASSERT_FALSE(rate.ok()) << label;
      EXPECT_EQ(rate.error(), "Invalid sample rate") << label;
    }
  }
}

TEST(ResampleRequest, ChecksInOrder) {
  constexpr std::size_t limit = MAX_RESAMPLE_INPUT;
  // One buffer, two views of one byte over the limit: from offset 12 a WAV
  // body, from offset 0 a body of another format.
  std::vector<std::uint8_t> buffer(limit + 13, 0);
  // Writes 24 bytes: the 12 of "not a sound!", then "RIFF", a zero size field and "WAVE". The rest
  // of the buffer stays zero.
  std::memcpy(buffer.data(), "not a sound!RIFF\0\0\0\0WAVE", 24);
  const Bytes b = Bytes(buffer).subspan(12);
  // Also limit + 1 bytes, but starting with text, so this view fails the content check and the
  // size check at the same time.
  const Bytes other = Bytes(buffer).first(limit + 1);
  const auto wav = test::sine_wav(48000, 1, 0, 1000);  // 44 bytes, no samples
  struct Case {
    const char* name;
    std::optional<std::string_view> rate;
    std::optional<Bytes> body;
    std::string error;  // empty: accepted
  };
  // The expected texts fix the order of the checks: rate before body, body presence before
  // content, and content before size. The oversize non-WAV body is reported as damaged, not as too
  // large. "exactly the limit" is accepted even though its RIFF size field is still zero.
  const std::vector<Case> cases = {
      {"rate before body", "7999", std::nullopt, "Invalid sample rate"},
      {"no raw body", "44100", std::nullopt, "WAV input missing"},
      {"43 bytes", "44100", b.first(43), "The sound to save is damaged."},
      {"no RIFF", "44100", other.first(100), "The sound to save is damaged."},
      {"content before size", "44100", other, "The sound to save is damaged."},
      {"smallest header", "44100", Bytes(wav), ""},
      {"exactly the limit", "44100", b.first(limit), ""},
      {"one byte more", "44100", b, "Input exceeds 128 MiB"},
  };
  for (const auto& c : cases) {
    const auto rate = check_resample_request(c.rate, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(rate.ok()) << c.name << ": " << rate.error();
      EXPECT_EQ(*rate, 44100u) << c.name;
    } else {
      ASSERT_FALSE(rate.ok()) << c.name;
      EXPECT_EQ(rate.error(), c.error) << c.name;
    }
  }
}

TEST(ResampleArguments, FixedList) {
  EXPECT_EQ(
      resample_arguments(44100),
      (std::vector<std::string>{"-nostdin", "-v", "error", "-protocol_whitelist", "pipe", "-f", "wav", "-i", "pipe:0",
                                "-map", "0:a:0", "-ar", "44100", "-c:a", "pcm_f32le", "-f", "wav", "pipe:1"}));
  // Index 12 is the value after "-ar", the only entry that depends on the rate.
  EXPECT_EQ(resample_arguments(8000)[12], "8000");
}

class RealResample : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_working_ffmpeg()) GTEST_SKIP() << "no LGPL FFmpeg build and no " << test::REAL_FFMPEG;
    folder_.install_working();
  }
  FfmpegFolder folder_;
};

TEST_F(RealResample, SineKeepsLengthAndFrequency) {
  // 96000 frames at 48 kHz is two seconds, so 44.1 kHz should give 88200 frames per channel,
  // within 64. The sample count covers both channels, which is why it is halved below.
  const auto input = test::sine_wav(48000, 2, 96000, 1000);
  const auto output = resample_blocking(input, 44100);
  ASSERT_TRUE(output.ok()) << output.error();
  const auto wav = test::parse_float_wav(*output);
  // Format 3 is the WAV code for IEEE float, which matches the pcm_f32le codec in the argument
  // list.
  EXPECT_EQ(wav.format, 3);
  EXPECT_EQ(wav.bits, 32);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_NEAR(static_cast<double>(wav.samples.size() / 2), 88200.0, 64.0);
  EXPECT_NEAR(test::measured_frequency(wav), 1000.0, 1.0);
  float peak = 0;
  for (float s : wav.samples) peak = std::max(peak, std::abs(s));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(RealResample, SideBySide) {
  const std::vector<std::uint32_t> rates = {8000, 22050, 44100, 96000};
  const auto input = test::sine_wav(48000, 1, 24000, 440);
  std::vector<std::future<Result<std::vector<std::uint8_t>>>> runs;
  // Each rate runs on its own thread. The lambda captures input by reference, and input outlives
  // every future read below. Half a second of input means each output should hold rate / 2 mono
  // samples.
  for (auto rate : rates)
    runs.push_back(std::async(std::launch::async, [&input, rate] { return resample_blocking(input, rate); }));
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const auto output = runs[i].get();
    ASSERT_TRUE(output.ok()) << output.error();
    const auto wav = test::parse_float_wav(*output);
    EXPECT_EQ(wav.rate, rates[i]);
    EXPECT_NEAR(static_cast<double>(wav.samples.size()), rates[i] / 2.0, 64.0) << rates[i];
    EXPECT_NEAR(test::measured_frequency(wav), 440.0, 2.0) << rates[i];
  }
}

TEST_F(RealResample, EmptyFloatWavIsHandedToFfmpeg) {
  // 58 bytes: an 18-byte format chunk, a fact chunk and an empty data chunk.
  std::vector<std::uint8_t> wav = test::bytes_of(std::string("RIFF\x32\0\0\0WAVEfmt \x12\0\0\0\x03\0\x01\0", 24));
  // Fills the 18-byte format chunk: the sample rate, a byte rate of 48000 × 4, a block align of 4
  // for one 32-bit channel, the bits per sample and a zero extension size.
  test::put_u32(wav, 48000);
  test::put_u32(wav, 192000);
  test::put_u16(wav, 4);
  test::put_u16(wav, 32);
  test::put_u16(wav, 0);
  // Appends a fact chunk whose 4-byte body is zero and a data chunk of size zero. This gives 24 +
  // 14 + 12 + 8 = 58 bytes, and the RIFF size field written above is 58 − 8.
  for (const char* tail : {"fact", "data"}) {
    wav.insert(wav.end(), tail, tail + 4);
    test::put_u32(wav, tail[0] == 'f' ? 4 : 0);
    if (tail[0] == 'f') test::put_u32(wav, 0);
  }
  ASSERT_EQ(wav.size(), 58u);
  ASSERT_TRUE(check_resample_request("44100", Bytes(wav)).ok());
  const auto output = resample_blocking(wav, 44100);
  ASSERT_TRUE(output.ok()) << output.error();
  const auto parsed = test::parse_float_wav(*output);
  EXPECT_EQ(parsed.rate, 44100u);
  EXPECT_TRUE(parsed.samples.empty());
}

TEST_F(RealResample, DamagedInputFailsWithFfmpegsText) {
  std::vector<std::uint8_t> junk = test::sine_wav(48000, 1, 100, 440);
  std::fill(junk.begin() + 12, junk.end(), 0xAB);
  const auto output = resample_blocking(junk, 44100);
  ASSERT_FALSE(output.ok());
  // rfind at position 0 acts as a starts-with test. The message must begin with the prefix, and
  // the next line requires FFmpeg's own text after it.
  EXPECT_EQ(output.error().rfind("FFmpeg failed: ", 0), 0u) << output.error();
  EXPECT_GT(output.error().size(), std::string("FFmpeg failed: ").size());
}

TEST(ResampleCommands, RefusalsComeFromTheProbe) {
  const auto input = test::sine_wav(48000, 1, 4800, 440);
  FfmpegFolder folder;
  const std::string missing = "FFmpeg is missing. Place an LGPL build in " + folder.path().string() +
                              "/bin, or set OVRASOUND_FFMPEG_DIR. See ffmpeg/README.md.";
  struct Case {
    const char* name;
    std::optional<std::string> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no FFmpeg", std::nullopt, missing},
      // It would resample well, but its configuration names the GPL.
      {"GPL build", test::wrapper_script("configuration: --enable-gpl\n", test::LGPL_LICENCE),
       "Use an LGPL FFmpeg build without --enable-gpl or --enable-nonfree"},
      {"GPL licence", test::wrapper_script(test::LGPL_VERSION, test::GPL_LICENCE),
       "FFmpeg did not identify itself as LGPL"},
  };
  for (const auto& c : cases) {
    // Clears bin before each case so one case's script never serves the next. A case with no
    // script leaves the folder without any FFmpeg.
    std::filesystem::remove_all(folder / "bin");
    if (c.script) folder.install(*c.script);
    // Both entry points must fail with identical text.
    const auto resampled = resample_blocking(input, 44100);
    ASSERT_FALSE(resampled.ok()) << c.name;
    EXPECT_EQ(resampled.error(), c.error) << c.name;
    const auto info = ffmpeg_info_blocking();
    ASSERT_FALSE(info.ok()) << c.name;
    EXPECT_EQ(info.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ovra::sounds
