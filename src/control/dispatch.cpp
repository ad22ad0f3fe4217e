/*
 * Runs a decoded command by finding its name in a constant table and calling the function stored
 * beside it. Handlers pass the command's fields to the bridge's agent, voice, audio or place part
 * and return nothing, so the viewer hears back only through events. A name that is not in the
 * table is answered with a failure event.
 */
#include "control/dispatch.h"

#include <functional>
#include <string_view>

#include "common/log.h"
#include "common/text.h"

namespace parlotta::control {
namespace {

using bridge::Bridge;

void hello(Bridge& bridge, const Command& command) {
  bridge.agent().set(command.agentName, command.agentId);
  log::write("hello: agentName={} agentId={}", quote(command.agentName), quote(command.agentId));
  // An empty id only earns a warning; the greeting is still accepted and answered.
  if (command.agentId.empty()) {
    log::write(
        "hello: WARNING agentId is empty \xE2\x80\x94 self speaking indicator cannot light without "
        "an avatar UUID");
  }
  // Sent last, so the agent's name and id are already set when the viewer learns that the helper
  // is ready.
  bridge.events().sendEvent(bridge::Ready{});
}

void connect(Bridge& bridge, const Command& command) {
  bridge::ConnectRequest request;
  request.server = {command.host, command.port};
  request.password = command.password;
  request.certFile = command.certFile;
  request.keyFile = command.keyFile;
  bridge.voice().connect(request);
}

void refreshDevices(Bridge& bridge, const Command&) { bridge.audio().refreshDevices(); }

// Keeps a command known but without effect: without its table entry, the viewer would get an
// "unknown cmd" failure for it.
void ignore(Bridge&, const Command&) {}

using Handler = void (*)(Bridge&, const Command&);

struct Entry {
  std::string_view name;
  Handler handler;
};

// Searched from the top, so the first of two equal names would win. "setGain" and "setMicGain" are
// two names for the same action.
constexpr Entry commands[] = {
    {"hello", hello},
    {"connect", connect},
    {"setGain", [](Bridge& b, const Command& c) { b.audio().setMicGain(c.gain); }},
    {"setMicGain", [](Bridge& b, const Command& c) { b.audio().setMicGain(c.gain); }},
    {"setMute", [](Bridge& b, const Command& c) { b.audio().setMuted(c.muted); }},
    {"setHidden", ignore},
    {"disconnect", [](Bridge& b, const Command&) { b.voice().disconnect(); }},
    {"stopTuning", ignore},
    {"joinChannel", [](Bridge& b, const Command& c) { b.voice().joinChannel(c.channel); }},
    {"setPosition",
     [](Bridge& b, const Command& c) { b.place().update(c.x, c.y, c.z, c.atX, c.atY, c.atZ); }},
    {"startTuning", ignore},
    {"leaveChannel", [](Bridge& b, const Command&) { b.voice().leaveChannel(); }},
    {"setUserVolume", [](Bridge& b, const Command& c) { b.audio().setUserVolume(c.id, c.gain); }},
    {"refreshDevices", refreshDevices},
    {"setRenderDevice", [](Bridge& b, const Command& c) { b.audio().setRenderDevice(c.name); }},
    {"setCaptureDevice", [](Bridge& b, const Command& c) { b.audio().setCaptureDevice(c.name); }},
    {"setSpeakerVolume", [](Bridge& b, const Command& c) { b.audio().setSpeakerVolume(c.gain); }},
};

}  // namespace

void dispatch(Bridge& bridge, const Command& command) {
  for (const Entry& entry : commands) {
    if (entry.name == command.cmd) {  // exact and case-sensitive
      entry.handler(bridge, command);
      return;
    }
  }
  // An empty command, as decoded from the line null, also ends here.
  bridge.events().sendEvent(bridge::Failure{"unknown cmd: " + command.cmd});
}

}  // namespace parlotta::control
