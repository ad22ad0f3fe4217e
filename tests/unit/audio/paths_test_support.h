#pragma once
// Pieces shared by the tests of the capture and playback paths and the speaking reports: a
// clock moved by hand, a recorder of speaking reports, the helper log read back from a file,
// and sample makers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/clock.h"
#include "audio/speaking_sink.h"
#include "audio/voice_activity.h"
#include "common/audio_format.h"
#include "common/log.h"
#include "voice/audio_transport.h"
#include "voice/opus_codec.h"

namespace parlotta::audio {

inline void PrintTo(const SpeakingReport& report, std::ostream* out) {
  *out << "{speaking=" << (report.speaking ? "true" : "false") << " level=" << report.level << "}";
}

}  // namespace parlotta::audio

namespace parlotta::audio::test {

// A clock that stands still until the test moves it; safe to read from workers.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ticks_.load())); }
  void advance(std::chrono::nanoseconds step) { ticks_ += step.count(); }

 private:
  std::atomic<std::int64_t> ticks_{std::chrono::hours(1) / std::chrono::nanoseconds(1)};
};

struct Report {
  std::string id;
  bool speaking = false;
  float level = 0.0F;
  bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Report& report) {
  return out << "{" << report.id << ", " << (report.speaking ? "true" : "false") << ", "
             << report.level << "}";
}

// Collects the reports of a speaking sink, from any thread.
class SpeakingRecorder {
 public:
  SpeakingSink sink() {
    return [this](const std::string& id, bool speaking, float level) {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(Report{id, speaking, level});
      }
      changed_.notify_all();
    };
  }
  std::vector<Report> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  // Waits (bounded, as a guard against a hang) until a report matches.
  template <class Predicate>
  bool waitFor(Predicate predicate, std::chrono::seconds guard = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] {
      for (const Report& report : reports_) {
        if (predicate(report)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// The helper log of this test program, sent to a private file and read back.
class LogFile {
 public:
  static LogFile& instance() {
    static LogFile file;
    return file;
  }
  std::size_t mark() const { return all().size(); }
  // Messages (without date and time) written after the mark.
  std::vector<std::string> linesSince(std::size_t mark) const {
    const std::string text = all();
    std::istringstream in(mark < text.size() ? text.substr(mark) : std::string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      const std::size_t date = line.find(' ');
      const std::size_t time = date == std::string::npos ? date : line.find(' ', date + 1);
      lines.push_back(time == std::string::npos ? line : line.substr(time + 1));
    }
    return lines;
  }

 private:
  LogFile() {
    path_ = ::testing::TempDir() + "parlotta-paths-test-" + std::to_string(::getpid()) + ".log";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) log::useFile(fd);
  }
  ~LogFile() { ::unlink(path_.c_str()); }
  std::string all() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string path_;
};

// A square wave of the given amplitude: its rms is exactly the amplitude.
inline voice::Samples squareWave(std::size_t count, std::int16_t amplitude) {
  voice::Samples samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
  }
  return samples;
}

// Samples whose rms is exactly 120.5 (the mean of 100², 104², 136², 137²), four at a time.
inline voice::Samples rms120andAHalf(std::size_t quads) {
  voice::Samples samples;
  for (std::size_t i = 0; i < quads; ++i) samples.insert(samples.end(), {100, -104, 136, -137});
  return samples;
}

// A tone of 1 kHz (48 samples per period) at the given peak: its rms is peak / sqrt(2).
inline voice::Samples tone(std::size_t count, double peak) {
  voice::Samples samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] =
        static_cast<std::int16_t>(peak * std::sin(2 * 3.14159265358979 * double(i % 48) / 48));
  }
  return samples;
}

// A signal as the voice client would hand it over: Opus packets of 10 ms, and what one fresh
// decoder makes of them in order.
struct OpusSpeech {
  std::vector<std::vector<std::uint8_t>> packets;
  voice::Samples decoded;
};

inline OpusSpeech encodeSpeech(const voice::Samples& signal) {
  OpusSpeech speech;
  auto encoder = voice::OpusFrameEncoder::create();
  auto decoder = voice::OpusPacketDecoder::create();
  if (!encoder || !decoder) return speech;
  for (std::size_t at = 0; at + 480 <= signal.size(); at += 480) {
    auto packet = encoder->encode(std::span(signal).subspan(at, 480));
    if (!packet) return speech;
    speech.packets.emplace_back(packet->begin(), packet->end());
    auto decoded = decoder->decode(speech.packets.back());
    if (!decoded) return speech;
    speech.decoded.insert(speech.decoded.end(), decoded->begin(), decoded->end());
  }
  return speech;
}

// Little-endian bytes of 16-bit samples.
inline std::vector<std::byte> toBytes(const voice::Samples& samples) {
  std::vector<std::byte> bytes;
  bytes.reserve(samples.size() * 2);
  for (const std::int16_t sample : samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::byte>(bits & 0xFF));
    bytes.push_back(static_cast<std::byte>(bits >> 8));
  }
  return bytes;
}

inline voice::Samples fromBytes(const std::vector<std::byte>& bytes) {
  voice::Samples samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto low = static_cast<std::uint16_t>(bytes[2 * i]);
    const auto high = static_cast<std::uint16_t>(bytes[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  }
  return samples;
}

// The bytes of `frames` frames of the playback device's output: two channels of 16 bits.
inline constexpr std::size_t playedBytes(std::size_t frames) { return frames * playbackFrameBytes; }

// The playback device's output of centred voices, one sample a frame: both channels must be
// equal.
inline voice::Samples fromCentredBytes(const std::vector<std::byte>& bytes) {
  const voice::Samples both = fromBytes(bytes);
  voice::Samples left(both.size() / 2);
  std::size_t unequal = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    left[i] = both[2 * i];
    if (both[2 * i + 1] != both[2 * i]) ++unequal;
  }
  EXPECT_EQ(unequal, 0U) << "frames whose channels differ";
  return left;
}

}  // namespace parlotta::audio::test
