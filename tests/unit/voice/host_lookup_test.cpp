// The dial's host-name lookup: bounded by the dial's deadline, stopped with the dial, and a
// lookup left behind ends by itself and frees what it holds.
#include "voice/host_lookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace parlotta::voice {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver that hangs until the test lets it answer (with the system's answer), the way a
// slow name server does.
class HangingResolver {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool open = false;
  };

  Resolver resolver() {
    // The resolver's copies share the gate; when the lookup thread lets go of its copy, only
    // the test's reference is left.
    return [gate = gate_](const std::string& host, const std::string& port, const addrinfo& hints,
                          addrinfo** found) {
      std::unique_lock lock(gate->mutex);
      gate->asked = true;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
      return systemResolver(host, port, hints, found);
    };
  }
  bool waitAsked() {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, 10s, [&] { return gate_->asked; });
  }
  void answer() {
    std::lock_guard lock(gate_->mutex);
    gate_->open = true;
    gate_->changed.notify_all();
  }
  // True once no lookup thread holds the resolver any more.
  bool releasedWithin(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (gate_.use_count() > 1) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST(HostLookup, AHangingLookupIsLeftBehindAtTheDeadlineOrTheStopAndEndsByItself) {
  struct Case {
    const char* label;
    bool stop;
    std::string error;
  };
  for (const Case& c : {Case{"stopped", true, "cancelled"},
                        Case{"deadline passed", false, "lookup: i/o timeout"}}) {
    SCOPED_TRACE(c.label);
    HangingResolver hanging;
    std::stop_source stop;
    const auto deadline = c.stop ? Clock::time_point::max() : Clock::now() + 300ms;
    std::jthread stopper;
    if (c.stop) {
      stopper = std::jthread([&] {
        if (hanging.waitAsked()) stop.request_stop();
      });
    }
    auto found = lookUpHost("127.0.0.1", "64738", deadline, stop.get_token(), hanging.resolver());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), c.error);
    // The answer that comes later is dropped with the thread's copy of everything.
    hanging.answer();
    EXPECT_TRUE(hanging.releasedWithin(10s));
  }
}

TEST(HostLookup, AnswersAndFailuresOfTheSystemResolver) {
  auto local = lookUpHost("localhost", "64738", Clock::now() + 10s, {});
  ASSERT_TRUE(local.has_value()) << local.error().message();
  bool loopback = false;
  for (const addrinfo* entry = local->get(); entry != nullptr; entry = entry->ai_next) {
    EXPECT_EQ(entry->ai_socktype, SOCK_STREAM);
    if (entry->ai_family != AF_INET) continue;
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    loopback =
        loopback || (v4->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && v4->sin_port == htons(64738));
  }
  EXPECT_TRUE(loopback);

  // Not a valid host name: the resolver refuses it without asking a name server.
  auto invalid = lookUpHost("no such host.invalid", "64738", Clock::now() + 10s, {});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "lookup: Name or service not known");
}

}  // namespace
}  // namespace parlotta::voice
