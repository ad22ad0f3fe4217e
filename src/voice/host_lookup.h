#pragma once
// The host-name lookup of a dial, bounded by the dial's deadline and stopped with it.
//
// getaddrinfo cannot be interrupted, so each lookup runs on a thread of its own. A dial that
// stops waiting (its deadline passed or it was stopped) returns at once and leaves the lookup
// to end by itself, through the resolver's own time-outs; the thread holds nothing but its
// copy of the name and the answer, which it frees when it ends.

#include <netdb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace parlotta::voice {

// The addresses a lookup found, in the resolver's order.
using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// getaddrinfo's shape: 0 and the list, or an EAI_ code. Tests put a resolver of their own in
// place of the system's.
using Resolver = std::function<int(const std::string& host, const std::string& port,
                                   const addrinfo& hints, addrinfo** found)>;
int systemResolver(const std::string& host, const std::string& port, const addrinfo& hints,
                   addrinfo** found);

// The stream addresses of host and port. The error reads "lookup: " and the resolver's text,
// "lookup: i/o timeout" when the deadline passed first, or "cancelled" when stopped first.
Result<AddressList> lookUpHost(const std::string& host, const std::string& port,
                               std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                               Resolver resolver = systemResolver);

}  // namespace parlotta::voice
