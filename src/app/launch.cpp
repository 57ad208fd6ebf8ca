#include "app/launch.h"

#include "pages/mode_button.h"
#include "pages/screen_client_ui.h"
#include "pages/screen_server_ui.h"
#include "pages/screen_share_page.h"
#include "utils/log.h"

#include <QPointer>
#include <QTimer>

namespace lumen {
namespace {

// Watches the page until host appears in the receive view's list, then taps it.
class ViewRequest : public QObject {
public:
    ViewRequest(ScreenShareHomePageState& page, QString host) : QObject(&page), _page(&page), _host(std::move(host))
    {
        connect(&page, &ScreenShareHomePageState::rebuilt, this, &ViewRequest::check);
        // A tap is held back while another operation runs; the timer tries again.
        _retry.setInterval(200);
        connect(&_retry, &QTimer::timeout, this, &ViewRequest::check);
        _retry.start();
        check();
    }

private:
    void check()
    {
        ScreenShareHomePageState* page = _page.data();
        if (!page || _done)
            return;
        if (page->mode() != RtcMode::play || page->isActive() || page->busy())
            return;
        for (DeviceTile* tile : page->receiveView()->tiles()) {
            if (tile->device().ip != _host)
                continue;
            _done = true;
            _retry.stop();
            const DiscoveredDevice device = tile->device();
            page->receiveView()->inputs().onDeviceTap(device); // what a press on the entry does
            deleteLater();
            return;
        }
    }

    QPointer<ScreenShareHomePageState> _page;
    QString _host;
    QTimer _retry;
    bool _done = false;
};

} // namespace

void startSharingAtLaunch(ScreenShareHomePageState& page, ShareVideoSource source)
{
    ScreenServerUI* view = page.shareView();
    if (page.mode() != RtcMode::publish || page.isActive()) {
        consoleLine(QStringLiteral("--share: 共享已在进行或不在共享模式，忽略"));
        return;
    }
    // The same calls the source list and the start button make.
    if (view->inputs().onSourceChanged)
        view->inputs().onSourceChanged(source);
    if (view->inputs().onToggleShare)
        view->inputs().onToggleShare();
}

void viewAtLaunch(ScreenShareHomePageState& page, const QString& host)
{
    if (page.mode() != RtcMode::play)
        page.receiveModeButton()->click(); // what a press on "接收" does
    new ViewRequest(page, host);
}

void applyLaunchRequests(ScreenShareHomePageState& page, const CommandLine& commandLine)
{
    if (commandLine.share)
        startSharingAtLaunch(page, *commandLine.share);
    if (commandLine.view)
        viewAtLaunch(page, *commandLine.view);
}

} // namespace lumen
