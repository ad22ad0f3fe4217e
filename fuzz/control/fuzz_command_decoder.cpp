// Arbitrary control lines through the command decoder; whatever decodes has its texts sent
// back through the event encoder, which must always produce one valid line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/command_decoder.h"
#include "control/event_encoder.h"

using namespace parlotta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto command = control::decodeCommand(line);
  if (!command) return 0;
  const control::Event event{{"event", std::string("echo")},
                    {"cmd", command->cmd},
                    {"name", command->name},
                    {"users", std::vector<control::TextMap>{{{"id", command->id}, {"name", command->agentName}}}},
                    {"list", std::vector<std::string>{command->host, command->channel}},
                    {"port", command->port},
                    {"muted", command->muted},
                    {"gain", static_cast<float>(command->gain)}};
  auto encoded = control::encodeEvent(event);
  if (!encoded) return 0;  // a gain that is not finite as a float
  // One line, ending in its only line feed, and it decodes again as a JSON object.
  const std::string& text = *encoded;
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) std::abort();
  if (!control::decodeCommand(std::string_view(text).substr(0, text.size() - 1))) std::abort();
  return 0;
}
