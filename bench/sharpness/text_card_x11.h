#pragma once
#include <cstdint>

// Puts 0x00RRGGBB pixels on the root window at its top left; false without a display.
bool putOnRoot(const std::uint32_t* pixels, int width, int height);
