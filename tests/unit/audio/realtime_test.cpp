// The device callbacks keep the real-time rule: while speakers come and go, packets arrive,
// gains change and the devices are switched, neither the capture nor the playback callback
// allocates or takes a lock. This program's operator new counts every allocation made inside
// a device callback; the project's Mutex counts every lock taken there.

#include "common/realtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/playback.h"
#include "common/mutex.h"
#include "fixtures/received_voice.h"
#include "paths_test_support.h"
#include "recording_sender.h"

#if defined(__GNUC__) && !defined(__clang__)
// This program's own new and delete pair malloc with free; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (parlotta::realtime::active()) parlotta::realtime::noteViolation();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace parlotta::audio {
namespace {

using test::squareWave;
using test::toBytes;

TEST(RealtimeRule, TheGuardSeesAnAllocationAndALockInsideACallback) {
  const std::uint64_t before = realtime::violations();
  {
    realtime::RealtimeScope scope;
    void* memory = ::operator new(16);  // a new-expression could be optimised away
    ::operator delete(memory);
    Mutex mutex;
    MutexLock lock(mutex);
  }
  EXPECT_EQ(realtime::violations(), before + 2);
}

TEST(RealtimeRule, CallbacksNeitherAllocateNorLockWhileTheRestOfTheEngineRuns) {
  test::SpeakingRecorder recorder;
  PlaybackPath playback(1.0, recorder.sink());
  CapturePath capture(480, 1.0, recorder.sink());
  capture.setSending(true);
  test::RecordingSender sender;
  const std::uint64_t before = realtime::violations();

  std::atomic<bool> done{false};
  // The device threads: callbacks of odd sizes, as a sound server asks for them.
  std::jthread playbackDevice([&] {
    std::vector<std::byte> output(test::playedBytes(441));
    while (!done) {
      {
        realtime::RealtimeScope scope;
        playback.onPlayback(output);
      }
      std::this_thread::yield();
    }
  });
  const std::vector<std::byte> block = toBytes(squareWave(333, 2000));
  std::jthread captureDevice([&] {
    while (!done) {
      {
        realtime::RealtimeScope scope;
        capture.onCapture(block);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::jthread captureWorker([&](std::stop_token stop) { capture.captureLoop(stop, &sender); });

  // The receive thread: speakers come, speak, change ids and leave; the viewer changes gains
  // and switches the render device (which resets the mix).
  const test::OpusSpeech speech = test::encodeSpeech(test::tone(480, 3000));
  for (int round = 0; round < 300; ++round) {
    for (std::uint32_t user = 1; user <= 8; ++user) {
      const std::string id = "user" + std::to_string(user);
      playback.onVoice(fixtures::receivedVoice(user + static_cast<std::uint32_t>(round / 50) * 8,
                                               id, round, speech.packets[0], round % 50 == 49));
    }
    playback.onTimer();
    if (round % 50 == 49) {
      for (std::uint32_t user = 1; user <= 8; ++user) {
        playback.onVoiceEnd(user + static_cast<std::uint32_t>(round / 50) * 8);
      }
    }
    if (round % 20 == 0) playback.setUserVolume("user3", 0.5 + round % 3);
    if (round % 70 == 0) playback.reset();
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  playback.onVoiceEndAll();
  done = true;
  playbackDevice.join();
  captureDevice.join();
  captureWorker.request_stop();
  captureWorker.join();

  EXPECT_EQ(realtime::violations(), before);
  std::optional<voice::Samples> frame;
  EXPECT_EQ(sender.takeFor(std::chrono::seconds(0), frame), test::RecordingSender::Taken::item);
}

}  // namespace
}  // namespace parlotta::audio
