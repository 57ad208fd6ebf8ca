#include "rtc/bus_watch.h"

#include <QSocketNotifier>

namespace lumen::rtc::detail {

namespace {

// Keeps on the bus only the messages asked for; the rest never reach the
// queue (and never wake the Qt thread).
GstBusSyncReply filterMessages(GstBus*, GstMessage* msg, gpointer data)
{
    const auto types = GstMessageType(GPOINTER_TO_UINT(data));
    if (GST_MESSAGE_TYPE(msg) & types)
        return GST_BUS_PASS;
    gst_message_unref(msg); // a dropping sync handler owns the message
    return GST_BUS_DROP;
}

} // namespace

BusWatcher::BusWatcher(GstBus* bus, GstMessageType types, Handler handler)
    : _bus(gst::BusRef::share(bus)), _types(types), _handler(std::move(handler))
{
    gst_bus_set_sync_handler(_bus, &filterMessages, GUINT_TO_POINTER(guint(types)), nullptr);
    GPollFD fd {};
    gst_bus_get_pollfd(_bus, &fd);
    _notifier = std::make_unique<QSocketNotifier>(qintptr(fd.fd), QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { drain(); });
    drain(); // whatever was posted before the watch began
}

BusWatcher::~BusWatcher()
{
    _alive.reset();
    _notifier.reset();
    gst_bus_set_sync_handler(_bus, nullptr, nullptr, nullptr);
    gst_bus_set_flushing(_bus, TRUE); // drops what waits, and anything later
}

void BusWatcher::drain()
{
    if (_draining)
        return; // a handler that spins the event loop: the outer call goes on
    _draining = true;
    // Reading a message also consumes its wake-up. A handler may destroy
    // this watcher: then nothing of it is touched any more.
    std::weak_ptr<bool> alive = _alive;
    while (GstMessage* raw = gst_bus_pop(_bus)) {
        gst::Owned<GstMessage> msg(raw);
        if (!(GST_MESSAGE_TYPE(raw) & _types))
            continue;
        auto handler = _handler;
        handler(raw);
        if (alive.expired())
            return;
    }
    _draining = false;
}

std::unique_ptr<BusWatcher> watchErrors(GstElement* pipeline,
                                        std::function<void(const QString& reason, const QString& debug)> failed)
{
    auto bus = gst::BusRef::adopt(gst_element_get_bus(pipeline));
    return std::make_unique<BusWatcher>(bus, GST_MESSAGE_ERROR, [failed = std::move(failed)](GstMessage* msg) {
        GError* e = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(msg, &e, &debug);
        gst::Owned<GError> ownedError(e);
        gst::Owned<gchar> ownedDebug(debug);
        failed(gst::errorMessage(e), QString::fromUtf8(debug ? debug : ""));
    });
}

std::unique_ptr<BusWatcher> watchCapture(GstElement* pipeline, std::shared_ptr<gst::Completion<QString>> started,
                                         QString stopped, std::function<void(const QString&)> ended)
{
    auto bus = gst::BusRef::adopt(gst_element_get_bus(pipeline));
    return std::make_unique<BusWatcher>(
        bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS),
        [started = std::move(started), stopped = std::move(stopped), ended = std::move(ended)](GstMessage* msg) {
            QString reason = stopped;
            if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
                GError* e = nullptr;
                gst_message_parse_error(msg, &e, nullptr);
                gst::Owned<GError> owned(e);
                reason = gst::errorMessage(e);
            }
            if (!started->done()) {
                started->finish(reason);
                return;
            }
            if (ended)
                ended(reason);
        });
}

} // namespace lumen::rtc::detail
