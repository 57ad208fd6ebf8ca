#pragma once
#include "services/whip_client.h"
// The home page: the title bar with the two mode buttons, and below it the
// share or the receive view. It owns the window's sharing service, viewing
// service and video renderer, and turns every user action into calls on them.
#include "models/discovered_device.h"
#include "rtc/rtc.h"
#include "services/recent_sharers.h"
#include "services/screen_client.h"
#include "services/share_video_source.h"

#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QStackedLayout;

namespace lumen {

class ScreenServer;
class ScreenServerUI;
class ScreenClientUI;
class WindowTitleBar;
class ModeButton;
class TransientNotice;

// The page mode.
enum class RtcMode { publish, play };

// A key through which code outside the widget tree reaches a state object.
template <typename State>
class GlobalKey {
public:
    State* currentState() const { return _state.data(); }
    void bind(State* state) { _state = state; }

private:
    QPointer<State> _state;
};

class ScreenShareHomePageState;

// The key the home page is created under; made once, on first use.
GlobalKey<ScreenShareHomePageState>& homePageKey();

// The page's state object, which is also the widget it builds.
class ScreenShareHomePageState : public QWidget {
    Q_OBJECT
public:
    explicit ScreenShareHomePageState(QWidget* parent = nullptr);
    ~ScreenShareHomePageState() override;

    // Ends a running session, stops the server, disposes of the client and
    // releases the renderer (the window-close handler waits for it).
    QCoro::Task<> handleManualExit();

    // Where shares are also published (the "发布到服务器" entry and
    // --publish); none: nowhere. A running share starts or stops
    // publishing at once.
    void setPublishTarget(std::optional<WhipTarget> target);
    // Opens the "发布到服务器" dialog (what the entry does).
    void openPublishDialog();

    // What the page holds, read-only.
    rtc::VideoRenderer* renderer() const { return _renderer; }
    ScreenServer* server() const { return _server; }
    ScreenClient* client() const { return _client; }
    RtcMode mode() const { return _mode; }
    bool isActive() const { return _isActive; }
    ShareVideoSource videoSource() const { return _videoSource; }
    // The source chosen in the share view's drop-down and the quality (none:
    // the kind's own source, the standard encoding).
    std::optional<QString> sourceId() const { return _sourceId; }
    std::optional<ShareQuality> quality() const { return _quality; }

    void dispose();

    // True while an operation started from a control is under way; presses
    // on start/stop, the mode buttons, a device, disconnect or a source
    // choice are ignored then. A connection attempt does not keep the page
    // busy: while it waits for the sharer, the controls work, and a mode
    // switch, "断开共享", another device's connection or closing the window
    // cancels it.
    bool busy() const { return _busy; }
    // True while a connection attempt is under way.
    bool connecting() const { return _connecting; }
    // The short message shown over the bottom of the page when something
    // failed or a viewing session was lost.
    TransientNotice* notice() const { return _notice; }
    // True while a viewing session's link is away and the client tries to
    // bring it back (the last picture is shown dimmed).
    bool reconnecting() const { return _reconnecting; }
    // The sharers connected to before, kept in the user's settings.
    const RecentSharers& recentSharers() const { return *_recent; }

    // The parts, for tests and screenshots.
    WindowTitleBar* titleBar() const { return _titleBar; }
    ModeButton* shareModeButton() const { return _shareButton; }
    ModeButton* receiveModeButton() const { return _receiveButton; }
    ScreenServerUI* shareView() const { return _shareView; }
    ScreenClientUI* receiveView() const { return _receiveView; }
    QWidget* currentView() const;

    // Builds the page content again from the fields.
    void rebuild();

signals:
    void rebuilt();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Fields, in this order.
    rtc::VideoRenderer* _renderer = nullptr;
    ScreenServer* _server = nullptr;
    ScreenClient* _client = nullptr;
    RtcMode _mode = RtcMode::publish;
    bool _isActive = false;
    ShareVideoSource _videoSource = ShareVideoSource::screen;
    std::optional<QString> _sourceId;
    std::optional<ShareQuality> _quality;
    std::vector<rtc::DesktopSource> _desktopSources;
    std::vector<rtc::MediaDeviceInfo> _cameras;

    // Operations behind the controls.
    QCoro::Task<> _toggleShare();
    // A sharer to connect to: its address (an IPv4 address or a host name)
    // and what the list shows for it.
    struct Target {
        QString address;
        QString name;
    };
    // The PIN dialog; `message`, when given, stands above the field.
    QCoro::Task<std::optional<QString>> _askForPin(std::optional<QString> message = std::nullopt);
    // The address dialog: the address as protocol::parseTypedAddress gives it, or nothing.
    QCoro::Task<std::optional<QString>> _askForAddress();
    // The connection to `target` with `pin`, from the device list, a typed
    // address or a remembered sharer alike.
    QCoro::Task<> _connectWithPin(Target target, QString pin);
    QCoro::Task<> _onEnterAddress();
    // The PIN dialog (`message` above its field, when given), then the
    // connection to `target`.
    QCoro::Task<> _askPinAndConnect(Target target, std::optional<QString> message = std::nullopt);
    void _onRecentRemove(const RecentSharer& sharer);
    // What happened to the viewing session's link.
    void _onLinkEvent(ScreenClient::LinkEvent event);
    // The sharer refused the PIN while reconnecting: the session ends, and
    // the PIN dialog asks for the new one.
    QCoro::Task<> _askForNewPin(Target target);
    QCoro::Task<bool> _confirmSwitchMode();
    QCoro::Task<> _cleanupCurrentSession();
    void _onSourceChanged(std::optional<ShareVideoSource> source);
    void _onSourceIdChanged(std::optional<QString> sourceId);
    void _onQualityChanged(ShareQuality quality);
    // Whether a choice may change now; when not, the view shows the choices
    // in force again.
    bool _choicesOpen();
    // Lists the desktop sources and the cameras again.
    QCoro::Task<> _refreshDesktopSources();
    // The cameras offered by the share view, watched from the time sharing
    // is likely (a process started to view does without the watch).
    void _watchCameras();
    void _refreshCameras();
    // The shared source ended by itself (a shared window was closed).
    void _onShareSourceEnded();
    QCoro::Task<> _onDeviceTap(DiscoveredDevice device);
    QCoro::Task<> _onDisconnect();
    QCoro::Task<> _switchMode(RtcMode target);

    // Runs a control's operation unless one is under way; a failure goes to
    // the event loop's default error handler.
    void _runGuarded(std::function<QCoro::Task<>()> operation, const char* where);

    void _requestRebuild();
    // Lets the controls work again while the operation that holds them goes on.
    void _releaseControls();
    // Ends a connection attempt under way, if any; it then changes nothing.
    void _cancelAttempt();

    bool _busy = false;
    std::uint64_t _busyToken = 0;     // which operation holds the controls
    bool _connecting = false;
    std::uint64_t _attemptNumber = 0; // the current connection attempt
    QString _connectingTo;            // the address it goes to
    bool _rebuildPending = false;
    bool _disposed = false;
    bool _watchingCameras = false;
    WindowTitleBar* _titleBar = nullptr;
    ModeButton* _shareButton = nullptr;
    ModeButton* _receiveButton = nullptr;
    QStackedLayout* _views = nullptr;
    ScreenServerUI* _shareView = nullptr;
    ScreenClientUI* _receiveView = nullptr;
    TransientNotice* _notice = nullptr;

    std::unique_ptr<RecentSharers> _recent;
    // The sharer of the viewing session.
    Target _session;
    // The link is away (the picture dimmed); it is back, and the next
    // picture ends the dimming.
    bool _reconnecting = false;
    bool _restored = false;
    QImage _lastPicture;
};

// The page as the application root creates it: no inputs, one state object
// bound to the key.
struct ScreenShareHomePage {
    GlobalKey<ScreenShareHomePageState>* key = nullptr;
    ScreenShareHomePageState* createState(QWidget* parent) const
    {
        auto* state = new ScreenShareHomePageState(parent);
        if (key)
            key->bind(state);
        return state;
    }
};

} // namespace lumen
