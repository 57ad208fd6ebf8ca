/*
 * Carries out the launch options on the home page by calling the same input handlers that its
 * controls use. applyLaunchRequests() is the entry point. Sharing is tried once, at the moment of
 * the call, and given up if the page or the source list does not fit. Viewing may have to wait for
 * the host, so a ViewRequest object stays with the page and keeps checking until it can tap the
 * entry.
 */
#include "app/launch.h"

#include "pages/mode_button.h"
#include "pages/screen_client_ui.h"
#include "pages/screen_server_ui.h"
#include "pages/screen_share_page.h"
#include "services/screen_server.h"
#include "utils/log.h"

#include <QPointer>
#include <QTimer>

namespace lumen {
namespace {

// Watches the page until host appears in the receive view's list, then taps it.
class ViewRequest : public QObject {
public:
    // The page is the QObject parent, so a request whose host never appears is deleted with the
    // page.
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
            // Set before the tap, so that a rebuilt signal raised by the handler cannot make
            // check() tap a second time.
            _done = true;
            _retry.stop();
            // Copied so that the handler's argument does not depend on the tile, which a rebuild
            // of the list could remove.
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
    CommandLine commandLine;
    commandLine.share = source;
    startSharingAtLaunch(page, commandLine);
}

void startSharingAtLaunch(ScreenShareHomePageState& page, const CommandLine& commandLine)
{
    ScreenServerUI* view = page.shareView();
    if (page.mode() != RtcMode::publish || page.isActive()) {
        qCInfo(lcLaunch).noquote() << QStringLiteral("--share: 共享已在进行或不在共享模式，忽略");
        return;
    }
    // The entry of the drop-down that names the monitor or the window.
    std::optional<QString> sourceId;
    if (commandLine.shareMonitor || commandLine.shareWindow) {
        // The id is written in decimal, however it was typed: 0x1a is looked up as "window:26:0".
        const QString window = commandLine.shareWindow ? QStringLiteral("window:%1:0").arg(*commandLine.shareWindow)
                                                       : QString();
        for (const rtc::DesktopSource& s : view->inputs().desktopSources) {
            if ((s.type == QLatin1String("screen") && s.monitor == commandLine.shareMonitor.value_or(-1))
                || (s.type == QLatin1String("window") && s.id == window))
                sourceId = s.id;
        }
        // Returning before any handler is called leaves the page's current choice as it was.
        if (!sourceId) {
            qCInfo(lcLaunch).noquote() << QStringLiteral("--share: 没有这个屏幕或窗口，不开始共享");
            return;
        }
    }
    // The same calls the lists and the start button make.
    if (view->inputs().onSourceChanged)
        view->inputs().onSourceChanged(commandLine.share.value_or(ShareVideoSource::screen));
    if (sourceId && view->inputs().onSourceIdChanged)
        view->inputs().onSourceIdChanged(sourceId);
    if (commandLine.quality && view->inputs().onQualityChanged)
        view->inputs().onQualityChanged(*commandLine.quality);
    // Comes last, so that the source, its id and the quality have been handed over before the
    // share starts.
    if (view->inputs().onToggleShare)
        view->inputs().onToggleShare();
}

void viewAtLaunch(ScreenShareHomePageState& page, const QString& host)
{
    if (page.mode() != RtcMode::play)
        page.receiveModeButton()->click(); // what a press on "接收" does
    // No pointer is kept: the request deletes itself after the tap.
    new ViewRequest(page, host);
}

void applyLaunchRequests(ScreenShareHomePageState& page, const CommandLine& commandLine)
{
    // Set before sharing starts, so that the share begins with its publish target in place.
    if (commandLine.publish)
        page.setPublishTarget(WhipTarget {QUrl(*commandLine.publish), commandLine.publishToken});
    if (commandLine.share)
        startSharingAtLaunch(page, commandLine);
    if (commandLine.view)
        viewAtLaunch(page, *commandLine.view);
}

} // namespace lumen
