#pragma once
// A pipeline's bus read on the Qt thread: the bus's wake-up descriptor
// watched by a QSocketNotifier. Messages that nobody handles are dropped on
// the posting thread, so the Qt thread wakes only for the ones that matter.
#include "rtc/gst_util.h"

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace lumen::rtc::detail {

class BusWatcher {
public:
    using Handler = std::function<void(GstMessage*)>;
    // Delivers the messages of the types in `types` (a GstMessageType mask)
    // to `handler` on the Qt thread, until destroyed. Must be made on the Qt
    // thread.
    BusWatcher(GstBus* bus, GstMessageType types, Handler handler);
    ~BusWatcher();
    BusWatcher(const BusWatcher&) = delete;
    BusWatcher& operator=(const BusWatcher&) = delete;

    // Handles what is waiting now (also called by the notifier).
    void drain();

private:
    gst::BusRef _bus;
    GstMessageType _types;
    Handler _handler;
    std::unique_ptr<QSocketNotifier> _notifier;
    bool _draining = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Watches a capture pipeline's bus on the Qt thread: until `started` is
// done, the pipeline's first error or end of stream settles it with the
// reason (`stopped` for an end of stream); after that, `ended` hears the
// reason. Must be made on the Qt thread.
std::unique_ptr<BusWatcher> watchCapture(GstElement* pipeline, std::shared_ptr<gst::Completion<QString>> started,
                                         QString stopped, std::function<void(const QString&)> ended);

// Hands each error of a pipeline's bus to `failed` on the Qt thread: its
// message and its debug text. Must be made on the Qt thread.
std::unique_ptr<BusWatcher> watchErrors(GstElement* pipeline,
                                        std::function<void(const QString& reason, const QString& debug)> failed);

} // namespace lumen::rtc::detail
