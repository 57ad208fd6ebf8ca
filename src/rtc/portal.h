#pragma once
// Desktop capture in a Wayland session: the desktop portal's ScreenCast
// interface (org.freedesktop.portal.ScreenCast) over the D-Bus session bus
// hands out a PipeWire stream of what the user allowed. Private to the engine.
#include "rtc/platform_sources.h"

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

typedef struct _GstElement GstElement;

namespace lumen::rtc::detail {

// A Wayland session: WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland".
// There, programs cannot see the screen except through the portal.
bool waylandSession();

// The one desktop source listed in a Wayland session. It stands for what
// the portal grants: the portal's own dialog lets the user pick a screen or
// a window where the desktop has one.
inline constexpr const char* kPortalSourceId = "portal:0";
inline constexpr const char* kPortalSourceName = "Screen chosen through the desktop portal";
bool isPortalSource(const QString& id);

// A screen cast granted by the portal.
struct PortalCapture {
    // Pipeline text of the PipeWire source, up to raw video of a variable
    // frame rate (the caller limits it).
    QString elements;
    // The stream's size as the portal announced it, when it did.
    std::optional<ScreenGeometry> size;
    // The PipeWire connection and the portal session; dropping the last
    // reference closes both, so it must outlive the pipeline.
    std::shared_ptr<void> resources;
};

// Runs CreateSession, SelectSources, Start and OpenPipeWireRemote. A refusal,
// a cancelled dialog, a portal that does not answer in time or is missing
// fails with EngineError and leaves nothing open. `frameRate` is the rate
// the caller will hold the stream to.
QCoro::Task<PortalCapture> openPortalCapture(int frameRate);

// Ties the portal stream's source (named in PortalCapture::elements) to its
// session, so that the desktop ending the screen cast fails the source, and
// keeps the source on the format it first agreed with the producer. Call
// before the pipeline starts; does nothing to a pipeline without one.
void attachPortalSource(GstElement* pipeline);

// How long the portal may take: a method call's reply, a request's answer,
// and the answer to Start, which waits for the user's choice.
struct PortalTimeouts {
    std::chrono::milliseconds call {std::chrono::seconds(25)};
    std::chrono::milliseconds answer {std::chrono::seconds(20)};
    std::chrono::milliseconds choice {std::chrono::minutes(3)};
};
PortalTimeouts portalTimeouts();
void setPortalTimeouts(PortalTimeouts timeouts);

// The restore token kept for the next capture in this run (empty when none).
QString portalRestoreToken();
void forgetPortalRestoreToken();

} // namespace lumen::rtc::detail
