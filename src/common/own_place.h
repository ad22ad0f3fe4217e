#pragma once
// Where the own avatar stands and which way it faces, as the viewer last told: set on the
// viewer's thread, read by the threads that send and play voice. Places and directions are in
// the viewer's frame (x east, y north, z up: right-handed), in metres, as the 32-bit floats
// that voice packets carry.

#include <optional>

#include "common/mutex.h"

namespace parlotta {

struct WorldVector {
  float x = 0;
  float y = 0;
  float z = 0;
  bool operator==(const WorldVector&) const = default;
};

// The vector of these values, if each is finite as a 32-bit float.
std::optional<WorldVector> finiteWorldVector(double x, double y, double z);

class OwnPlace {
 public:
  // A position that is not finite as 32-bit floats leaves the one before; so does a facing
  // that is not, or has no length (an older viewer sends none: zeros).
  void update(double x, double y, double z, double atX, double atY, double atZ) EXCLUDES(mutex_);

  // None until the viewer has told one.
  std::optional<WorldVector> position() const EXCLUDES(mutex_);
  std::optional<WorldVector> facing() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::optional<WorldVector> position_ GUARDED_BY(mutex_);
  std::optional<WorldVector> facing_ GUARDED_BY(mutex_);
};

}  // namespace parlotta
