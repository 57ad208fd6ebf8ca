// The cameras: GStreamer's device monitor, watched on the Qt thread.
#include "rtc/media_devices.h"

#include "rtc/bus_watch.h"
#include "rtc/engine_log.h"

#include <algorithm>

namespace lumen::rtc {

namespace detail {
namespace {

// The kernel's capability bits of a video device (linux/videodev2.h).
constexpr guint kV4l2VideoCapture = 0x00000001, kV4l2VideoCaptureMplane = 0x00001000;

// A missing structure, a missing field and a field that isn't a string all give an empty QString,
// so callers need only test isEmpty().
QString stringProperty(const GstStructure* props, const char* name)
{
    const gchar* value = props ? gst_structure_get_string(props, name) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

// "/dev/video2" before "/dev/video10": the node numbers' order.
bool nodeOrder(const Camera& a, const Camera& b)
{
    const QString& x = a.info.deviceId;
    const QString& y = b.info.deviceId;
    // Length decides first because a plain comparison would put "/dev/video10" before
    // "/dev/video2" ('1' sorts before '2').
    if (x.size() != y.size())
        return x.size() < y.size();
    return x < y;
}

} // namespace

bool isCamera(GstDevice* device)
{
    if (!device || !gst_device_has_classes(device, "Video/Source"))
        return false;
    gst::CapsPtr caps(gst_device_get_caps(device));
    bool pictures = false;
    // A device without caps, or with caps that hold no structures, skips the loop and so does not
    // count as a camera. One picture format among several is enough.
    for (guint i = 0; caps && i < gst_caps_get_size(caps.get()); ++i) {
        const QByteArray media(gst_structure_get_name(gst_caps_get_structure(caps.get(), i)));
        if (media.startsWith("video/") || media.startsWith("image/"))
            pictures = true;
    }
    if (!pictures)
        return false;
    // A video node that does not capture (a camera's metadata node, an
    // output) says so in its capabilities, where the device tells them.
    gst::Owned<GstStructure> props(gst_device_get_properties(device));
    guint nodeCaps = 0;
    // One capture bit suffices: 0x04200001 & 0x00001001 leaves 1, a camera, while 0x04A00000
    // leaves 0. Where the field is absent, the caps alone have decided.
    if (props && gst_structure_get_uint(props.get(), "v4l2.device.device_caps", &nodeCaps))
        return (nodeCaps & (kV4l2VideoCapture | kV4l2VideoCaptureMplane)) != 0;
    return true;
}

} // namespace detail

// Holds the monitor and the watcher on its bus, which are made and dropped together. With no
// monitor, cameras() returns an empty list.
struct MediaDevices::Impl {
    gst::Ref<GstDeviceMonitor> monitor;
    std::unique_ptr<detail::BusWatcher> watch;

    void start(MediaDevices* owner)
    {
        // Makes start() repeatable: the old watcher and monitor go before new ones take their
        // place.
        stop();
        monitor = gst::Ref<GstDeviceMonitor>::adopt(gst_device_monitor_new());
        gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
        auto bus = gst::BusRef::adopt(gst_device_monitor_get_bus(monitor));
        // The callback keeps a bare pointer to the owner, so the watcher must not outlive it;
        // ~MediaDevices calls stop() for that. The message itself is not read: the signal only
        // says that the list may have changed.
        watch = std::make_unique<detail::BusWatcher>(
            bus, GstMessageType(GST_MESSAGE_DEVICE_ADDED | GST_MESSAGE_DEVICE_REMOVED | GST_MESSAGE_DEVICE_CHANGED),
            [owner](GstMessage*) { emit owner->devicechange(); });
        // A failure is only logged. The monitor stays set, so cameras() still asks it for devices.
        if (!gst_device_monitor_start(monitor))
            qCInfo(lcRtc) << "no camera can be watched here";
    }
    void stop()
    {
        // The watcher goes first, so that stopping the monitor can't lead to another devicechange.
        watch.reset();
        if (monitor)
            gst_device_monitor_stop(monitor);
        monitor.reset();
    }

    std::vector<detail::Camera> cameras() const
    {
        std::vector<detail::Camera> out;
        if (!monitor)
            return out;
        GList* devices = gst_device_monitor_get_devices(monitor);
        for (GList* l = devices; l; l = l->next) {
            auto* device = GST_DEVICE(l->data);
            if (!detail::isCamera(device))
                continue;
            gst::Owned<GstStructure> props(gst_device_get_properties(device));
            gst::Owned<gchar> name(gst_device_get_display_name(device));
            detail::Camera c;
            c.info.kind = QStringLiteral("videoinput");
            c.info.label = QString::fromUtf8(name.get());
            // The node's path where the provider tells it (v4l2; PipeWire
            // names its own nodes), else the name.
            for (const char* key : {"device.path", "api.v4l2.path", "object.path", "node.name"}) {
                c.info.deviceId = detail::stringProperty(props.get(), key);
                if (!c.info.deviceId.isEmpty())
                    break;
            }
            if (c.info.deviceId.isEmpty())
                c.info.deviceId = c.info.label;
            // Takes a reference of its own, since the list's references are given up below.
            c.device = gst::Ref<GstDevice>::share(device);
            out.push_back(std::move(c));
        }
        g_list_free_full(devices, gst_object_unref);
        // Stable, so cameras with equal ids keep the monitor's order and are numbered in it.
        std::stable_sort(out.begin(), out.end(), detail::nodeOrder);
        // Two cameras of one model without paths have one name: the second
        // is told apart by a number ("USB Camera #2").
        for (size_t i = 1; i < out.size(); ++i) {
            const QString base = out[i].info.deviceId;
            // Compares with the entries already settled, so the ids end up unique. Of three "USB
            // Camera", the second becomes "USB Camera #2"; the third tries #2, finds it taken and
            // becomes "USB Camera #3". The labels stay as they are.
            for (int n = 2; std::any_of(out.begin(), out.begin() + long(i),
                                        [&](const detail::Camera& c) { return c.info.deviceId == out[i].info.deviceId; });
                 ++n)
                out[i].info.deviceId = base + QStringLiteral(" #") + QString::number(n);
        }
        return out;
    }
};

MediaDevices::MediaDevices() : d(std::make_unique<Impl>())
{
    // GStreamer has to be initialised before start() makes the monitor.
    initialize();
    d->start(this);
}

MediaDevices::~MediaDevices() { d->stop(); }

MediaDevices* MediaDevices::instance()
{
    static MediaDevices* devices = new MediaDevices(); // watches for the process's life
    return devices;
}

// Ids come from the same cameras() that detail::cameras() uses, so an id listed here can be
// matched to its device there.
std::vector<MediaDeviceInfo> MediaDevices::enumerateDevices() const
{
    std::vector<MediaDeviceInfo> out;
    for (const auto& c : d->cameras())
        out.push_back(c.info);
    return out;
}

struct MediaDevicesAccess {
    static MediaDevices::Impl& of(MediaDevices* devices) { return *devices->d; }
};

namespace detail {

std::vector<Camera> cameras() { return MediaDevicesAccess::of(MediaDevices::instance()).cameras(); }

void restartCameraWatch()
{
    auto* devices = MediaDevices::instance();
    MediaDevicesAccess::of(devices).start(devices);
    // Sent by hand, whether or not the list differs, so that listeners enumerate again with the
    // new monitor.
    emit devices->devicechange();
}

} // namespace detail
} // namespace lumen::rtc
