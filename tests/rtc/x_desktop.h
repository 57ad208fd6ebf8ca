#pragma once
// X11 helpers of the engine tests: a painted desktop, monitors of its RandR
// layout and windows of known content (x_desktop_support_test.cpp; apart
// from Qt, whose names Xlib's macros clash with).
#include <cstdint>
#include <utility>
#include <vector>

namespace rtctest {

// Fills the X root window with one colour (what the capture should see).
void paintDesktop(std::uint32_t rgb);
// Paints the root window's left half in one colour and a 640x720 block of
// its right half with new noise: called every frame, a picture that needs
// far more bits than any link carries.
void paintDesktopNoise(std::uint32_t rgb);

// Monitors of the virtual desktop's RandR layout (at most two; the first
// takes the screen's output), and back to the screen's own one.
struct MonitorArea {
    int x = 0, y = 0, width = 0, height = 0;
};
bool setMonitors(const std::vector<MonitorArea>& monitors);
void clearMonitors();
// Fills an area of the root window with one colour.
void paintDesktopArea(const MonitorArea& area, std::uint32_t rgb);
// A top-level window titled `title` whose left half is one colour and right
// half another; returns its XID (0 without a display). Closed by closeWindow
// (destroyed, as when its program closes it) or minimised.
unsigned long openTwoColourWindow(const char* title, int width, int height, std::uint32_t left, std::uint32_t right);
void closeWindow(unsigned long window);
// Gives a window of openTwoColourWindow new colours, painted at once.
void repaintTwoColourWindow(unsigned long window, std::uint32_t left, std::uint32_t right);
// A plain window of one colour over the top left corner of `window`, above
// everything (the window manager leaves it where it is); closed by
// closeWindow.
unsigned long openCoverOver(unsigned long window, int width, int height, std::uint32_t rgb);
// The colour of the screen at a point, and where a window's top left corner
// is on it.
std::uint32_t screenPixel(int x, int y);
std::pair<int, int> windowOrigin(unsigned long window);
void minimizeWindow(unsigned long window);

} // namespace rtctest
