#pragma once
// One decoded control command: every field that a command line may carry. A fresh record
// has every field empty, zero or false.

#include <cstdint>
#include <string>

namespace parlotta::control {

struct Command {
  std::string cmd;
  std::string host;
  std::int64_t port = 0;
  std::string password;
  std::string certFile;
  std::string keyFile;
  std::int64_t version = 0;
  std::string agentName;
  std::string agentId;
  std::string channel;
  bool temporary = false;
  double x = 0;
  double y = 0;
  double z = 0;
  double atX = 0;
  double atY = 0;
  double atZ = 0;
  bool muted = false;
  double gain = 0;
  std::string id;
  std::string name;
  bool hidden = false;

  bool operator==(const Command&) const = default;
};

}  // namespace parlotta::control
