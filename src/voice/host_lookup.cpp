#include "voice/host_lookup.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace parlotta::voice {
namespace {

// What the lookup thread and the waiting dial share; the last of the two frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable_any done;
  bool finished = false;  // guarded by mutex, like the two below
  int code = 0;
  addrinfo* found = nullptr;

  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

void resolveInto(const std::shared_ptr<Lookup>& lookup, const Resolver& resolver,
                 const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = resolver(host, port, hints, &found);
  {
    std::lock_guard lock(lookup->mutex);
    lookup->code = code;
    lookup->found = code == 0 ? found : nullptr;
    lookup->finished = true;
  }
  lookup->done.notify_all();
}

}  // namespace

int systemResolver(const std::string& host, const std::string& port, const addrinfo& hints,
                   addrinfo** found) {
  return ::getaddrinfo(host.c_str(), port.c_str(), &hints, found);
}

Result<AddressList> lookUpHost(const std::string& host, const std::string& port,
                               std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                               Resolver resolver) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolver = std::move(resolver), host, port] {
      resolveInto(lookup, resolver, host, port);
    }).detach();
  } catch (const std::system_error& failed) {
    return Error(fmt::format("lookup: cannot start: {}", failed.what()));
  }

  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, stop, deadline, [&] { return lookup->finished; })) {
    return Error(stop.stop_requested() ? "cancelled" : "lookup: i/o timeout");
  }
  if (lookup->code != 0) return Error("lookup: " + std::string(gai_strerror(lookup->code)));
  return AddressList(std::exchange(lookup->found, nullptr), freeaddrinfo);
}

}  // namespace parlotta::voice
