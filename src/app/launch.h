#pragma once
// What the command line asks for at launch, carried out on the home page the
// way the user's own presses would do it.
#include "app/command_line.h"

namespace lumen {

class ScreenShareHomePageState;

// Chooses the source and presses "开始共享" (--share).
void startSharingAtLaunch(ScreenShareHomePageState& page, ShareVideoSource source);
// The same with what --share and --quality chose: a monitor or a window of
// the share view's drop-down, and the quality. A monitor or window that is
// not listed starts nothing.
void startSharingAtLaunch(ScreenShareHomePageState& page, const CommandLine& commandLine);

// Switches to the receive view and, as soon as host is listed there, taps it,
// which opens its PIN dialog (--view). Done once; a later press of the user's
// own never competes with it: the tap waits while another operation runs and
// happens only while the receive view shows its list.
void viewAtLaunch(ScreenShareHomePageState& page, const QString& host);

// Both of the above, as the command line asks.
void applyLaunchRequests(ScreenShareHomePageState& page, const CommandLine& commandLine);

} // namespace lumen
