// The test device provider behind rtc::testing::plugTestCamera: a device
// provider registered like a plugin's, whose cameras the tests plug in and
// out, each making a generated one-colour picture.
#include "rtc/media_devices.h"
#include "rtc/testing.h"

#include <map>
#include <mutex>

namespace lumen::rtc::testing {
namespace {

constexpr const char* kProviderName = "lumentestcameras";

// The GstDevice comes first in the struct, so a pointer to the device can be cast to TestDevice
// and back.
struct TestDevice {
    GstDevice parent;
    guint32 rgb;
};
struct TestDeviceClass {
    GstDeviceClass parent_class;
};

GType testDeviceType();

// Builds the generated source for one device. The parsed bin ends in a capsfilter whose free pad
// becomes the bin's own, so the picture leaves in the device's caps, by default 640x480 I420 at 30
// frames a second.
GstElement* createTestDeviceElement(GstDevice* device, const gchar* name)
{
    const guint32 rgb = reinterpret_cast<TestDevice*>(device)->rgb;
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(
        "videotestsrc name=picture is-live=true pattern=solid-color ! capsfilter name=format", TRUE, &error);
    // The parser can report an error and still return a bin, so the error is only freed here and
    // the bin alone decides the result.
    if (error)
        g_error_free(error);
    if (!bin)
        return nullptr;
    auto picture = gst::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(bin), "picture"));
    auto format = gst::ElementRef::adopt(gst_bin_get_by_name(GST_BIN(bin), "format"));
    // The property takes the colour with alpha in its top byte: 0x808080 becomes 0xff808080,
    // opaque grey.
    g_object_set(picture, "foreground-color", guint(0xff000000u | rgb), nullptr);
    gst::CapsPtr caps(gst_device_get_caps(device));
    g_object_set(format, "caps", caps.get(), nullptr);
    if (name)
        gst_object_set_name(GST_OBJECT(bin), name);
    return bin;
}

void testDeviceClassInit(gpointer klass, gpointer)
{
    GST_DEVICE_CLASS(klass)->create_element = createTestDeviceElement;
}

GType testDeviceType()
{
    // A GType name can be registered only once in a process; the static keeps the first result for
    // later calls.
    static const GType type = g_type_register_static_simple(
        GST_TYPE_DEVICE, "LumenTestCamera", sizeof(TestDeviceClass), testDeviceClassInit, sizeof(TestDevice), nullptr,
        GTypeFlags(0));
    return type;
}

struct TestProvider {
    GstDeviceProvider parent;
};
struct TestProviderClass {
    GstDeviceProviderClass parent_class;
};

// Guards the map and the counter below. It is not recursive, so no function here calls into the
// provider or another locking function while holding it.
std::mutex g_mutex;
std::map<int, gst::Ref<GstDevice>> g_devices;
int g_next = 1;

// Lists the cameras plugged in at this moment. Every entry carries a reference of its own for the
// caller, apart from the one the map keeps.
GList* probeTestDevices(GstDeviceProvider*)
{
    std::lock_guard lock(g_mutex);
    GList* out = nullptr;
    for (const auto& [id, device] : g_devices)
        out = g_list_append(out, gst_object_ref(device.get()));
    return out;
}

void testProviderClassInit(gpointer klass, gpointer)
{
    auto* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = probeTestDevices;
    gst_device_provider_class_set_static_metadata(provider, "Test cameras", "Source/Sink/Video",
                                                  "Cameras that tests plug in and out", "Lumenframe");
}

GType testProviderType()
{
    static const GType type = g_type_register_static_simple(
        GST_TYPE_DEVICE_PROVIDER, "LumenTestCameraProvider", sizeof(TestProviderClass), testProviderClassInit,
        sizeof(TestProvider), nullptr, GTypeFlags(0));
    return type;
}

// The provider's one instance, registered on first use.
gst::Ref<GstDeviceProvider> provider()
{
    // Runs once, in this order: GStreamer must be up before the registration, and the watch is
    // restarted only when the provider can be found. A failed registration is remembered too, and
    // every later call then returns null.
    static const bool registered = [] {
        initialize();
        const bool ok = gst_device_provider_register(nullptr, kProviderName, GST_RANK_PRIMARY, testProviderType());
        detail::restartCameraWatch();
        return ok;
    }();
    if (!registered)
        return {};
    return gst::Ref<GstDeviceProvider>::adopt(gst_device_provider_factory_get_by_name(kProviderName));
}

bool started(GstDeviceProvider* p) { return p && gst_device_provider_is_started(p); }

} // namespace

int plugTestCamera(const TestCamera& camera)
{
    // Comes first because it also initialises the engine, which the caps and device calls below
    // rely on.
    auto p = provider();
    // The caps and the properties are the device's own, given when it is made.
    gst::CapsPtr caps(gst_caps_from_string(camera.caps.toUtf8().constData()));
    gst::Owned<GstStructure> props(gst_structure_new("test-camera", "device.path", G_TYPE_STRING,
                                                     camera.path.toUtf8().constData(), nullptr));
    // Without a value the field is left out altogether, which differs from a field of 0.
    if (camera.v4l2DeviceCaps)
        gst_structure_set(props.get(), "v4l2.device.device_caps", G_TYPE_UINT, guint(*camera.v4l2DeviceCaps),
                          nullptr);
    auto* made = static_cast<TestDevice*>(g_object_new(
        testDeviceType(), "display-name", camera.name.toUtf8().constData(), "device-class",
        camera.deviceClass.toUtf8().constData(), "caps", caps.get(), "properties", props.get(), nullptr));
    made->rgb = camera.rgb;
    auto device = gst::Ref<GstDevice>::adopt(&made->parent);
    int id;
    {
        std::lock_guard lock(g_mutex);
        // Handles count up from 1 and are not reused: after 1 and 2 are plugged in and 2 is
        // unplugged, the next is 3.
        id = g_next++;
        g_devices[id] = device;
    }
    // A provider that is not started gets no announcement; the camera is in the map already, where
    // a probe finds it.
    if (started(p))
        gst_device_provider_device_add(p, device);
    return id;
}

void unplugTestCamera(int handle)
{
    gst::Ref<GstDevice> device;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_devices.find(handle);
        // An unknown handle, or one unplugged before, changes nothing.
        if (it == g_devices.end())
            return;
        device = it->second;
        g_devices.erase(it);
    }
    auto p = provider();
    // Adding a device makes the provider its parent, so this removes only a camera that was
    // announced. The local reference keeps the device alive after the map has dropped it.
    if (started(p) && GST_OBJECT_PARENT(device.get()) == GST_OBJECT(p.get()))
        gst_device_provider_device_remove(p, device);
}

void unplugAllTestCameras()
{
    // The handles are copied first, because unplugTestCamera takes the same mutex and erases from
    // the map being walked.
    std::vector<int> handles;
    {
        std::lock_guard lock(g_mutex);
        for (const auto& [id, device] : g_devices)
            handles.push_back(id);
    }
    for (int id : handles)
        unplugTestCamera(id);
}

} // namespace lumen::rtc::testing
