#include <cmath>

#include "desktop/internal/tray/tray.h"

namespace quorvin::desktop::tray {

namespace {

struct RGB {
  uint8_t r, g, b;
};

RGB accent(State s) {
  switch (s) {
    case State::OK: return {0x2e, 0xa0, 0x43};    // green
    case State::Warn: return {0xf0, 0x8c, 0x00};  // orange
    case State::Busy: return {0x70, 0x80, 0x90};  // slate grey
    case State::Error: return {0xd0, 0x30, 0x30}; // red
  }
  return {0x70, 0x80, 0x90};
}

}  // namespace

std::vector<uint8_t> Pixmap(State s, int size) {
  std::vector<uint8_t> out(static_cast<size_t>(size) * size * 4, 0);
  const RGB frame{0x22, 0x26, 0x2b};
  const RGB dot = accent(s);
  const double c = (size - 1) / 2.0;
  const double radius = size * 0.3;
  const int border = std::max(1, size / 16);
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      uint8_t* p = &out[(static_cast<size_t>(y) * size + x) * 4];
      const bool edge = x < border || y < border || x >= size - border || y >= size - border;
      const bool inside = std::hypot(x - c, y - c) <= radius;
      // The square frame, filled dark, with the accent as a disc in its middle and a thin
      // accent rim so the state shows even at 16 pixels.
      RGB col = frame;
      if (edge || inside) col = dot;
      p[0] = 0xff;
      p[1] = col.r;
      p[2] = col.g;
      p[3] = col.b;
    }
  }
  return out;
}

}  // namespace quorvin::desktop::tray
