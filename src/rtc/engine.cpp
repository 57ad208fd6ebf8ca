#include "rtc/rtc.h"

#include <gst/gst.h>

#include <future>
#include <mutex>

namespace lumen::rtc {

namespace {

// Creating the first DTLS element makes the process's certificate, which
// takes up to a second; later elements reuse it. Done once, off the Qt
// thread, when the engine starts.
std::future<void>& warmUp()
{
    static std::future<void> f;
    return f;
}

} // namespace

void initialize()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        warmUp() = std::async(std::launch::async, [] {
            if (GstElement* e = gst_element_factory_make("dtlsenc", nullptr)) {
                gst_object_ref_sink(e);
                gst_object_unref(e);
            }
        });
    });
}

} // namespace lumen::rtc
