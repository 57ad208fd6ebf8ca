/*
 * Runs a page that either shares this machine's screen or camera or watches another machine's
 * share; _mode picks the side and _isActive tells whether a session runs. Longer user operations
 * go through _runGuarded as coroutines, one holding the controls at a time; they change the page's
 * fields, and rebuild() then copies those fields into fresh Inputs for the view of the current
 * mode. Service signals mostly call _requestRebuild, which folds several changes into one rebuild.
 * Both sides draw through the same renderer, so a session lets go of it when it ends. A coroutine
 * that uses the page after a wait first checks that it still exists, and a connection attempt also
 * checks that its number is still current.
 */
#include "pages/screen_share_page.h"

#include "pages/mode_button.h"
#include "pages/publish_dialog.h"
#include "pages/screen_client_ui.h"
#include "pages/screen_server_ui.h"
#include "protocol/protocol.h"
#include "rtc/warm_up.h"
#include "services/address_lookup.h"
#include "services/http_client.h"
#include "services/screen_client.h"
#include "services/publish_settings.h"
#include "services/screen_server.h"
#include "theme/theme.h"
#include "utils/async.h"
#include "utils/log.h"
#include "widgets/modal_dialog.h"
#include "widgets/title_bar.h"
#include "widgets/transient_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <limits>

namespace lumen {

// The key is made on the first call and never deleted, so it stays valid even for code that runs
// while static objects are being destroyed.
GlobalKey<ScreenShareHomePageState>& homePageKey()
{
    static GlobalKey<ScreenShareHomePageState>* key = new GlobalKey<ScreenShareHomePageState>();
    return *key;
}

namespace {

// The preview of what is shared shows every other frame: it only confirms
// the picture, and scaling, converting and painting every captured frame
// cost the sharing machine about 3 % of a core for no visible gain. The
// viewers get every frame.
constexpr int kPreviewFrameRate = 15;

// A dialog action drawn as text on no fill, in the given colour.
ThemedButton::Look textActionLook(const QColor& color)
{
    ThemedButton::Look look;
    look.font = AppTheme::current().bodyMedium.font;
    look.font.setWeight(QFont::Medium);
    look.foreground = color;
    look.padding = QMargins(12, 0, 12, 0);
    look.minHeight = 40;
    return look;
}

// A dialog action filled with the primary colour.
ThemedButton::Look filledActionLook()
{
    const AppTheme& theme = AppTheme::current();
    ThemedButton::Look look;
    look.font = theme.bodyMedium.font;
    look.font.setWeight(QFont::Medium);
    look.background = theme.colorScheme.primary;
    look.foreground = theme.colorScheme.onPrimary;
    look.padding = QMargins(24, 0, 24, 0);
    look.minHeight = 40;
    return look;
}

// Used for the PIN field and the address field alike. The primary colour (%3) serves twice, as the
// selection background and as the thicker underline that marks the focus.
QString pinFieldStyle(const AppTheme& t)
{
    return QStringLiteral(
               "QLineEdit { color: %1; background: transparent; border: none; border-bottom: 1px solid %2;"
               " padding: 8px 0px; selection-background-color: %3; selection-color: %4; }"
               "QLineEdit:focus { border-bottom: 2px solid %3; }")
        .arg(cssColor(t.colorScheme.onSurface), cssColor(t.colorScheme.onSurfaceVariant()),
             cssColor(t.colorScheme.primary), cssColor(t.colorScheme.onPrimary));
}

// A single-line text field of the dialogs: no hint, length limit, filter or
// masking of its own.
QLineEdit* makeDialogField(const AppTheme& theme, const QString& name)
{
    auto* field = new QLineEdit();
    field->setObjectName(name);
    // QLineEdit cuts text at 32767 characters unless told otherwise. With the limit lifted, a long
    // paste arrives whole and is judged by the dialog's own check instead of being shortened
    // unseen.
    field->setMaxLength(std::numeric_limits<int>::max());
    QFont f = theme.bodyMedium.font;
    f.setPixelSize(16);
    field->setFont(f);
    field->setStyleSheet(pinFieldStyle(theme));
    field->setFocusPolicy(Qt::StrongFocus);
    return field;
}

// A line of words in a dialog, in the error colour or the small text's.
QLabel* makeDialogMessage(const AppTheme& theme, const QString& name, const QString& text, bool error)
{
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setFont(theme.bodySmall.font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, error ? theme.colorScheme.error : theme.bodySmall.color);
    label->setPalette(pal);
    return label;
}

// What the address dialog says of what was typed.
QString typedAddressMessage(protocol::TypedAddress::Problem problem)
{
    using Problem = protocol::TypedAddress::Problem;
    // There is no default case, so a compiler that checks switches over enums can point out a
    // Problem added later. The return after the switch covers values outside the enum.
    switch (problem) {
    case Problem::none: return QString();
    case Problem::empty: return QStringLiteral("请输入共享端的 IPv4 地址或主机名");
    case Problem::tooLong: return QStringLiteral("地址太长");
    case Problem::notJustAnAddress: return QStringLiteral("只需输入地址，不要包含 http://、路径或用户名");
    case Problem::otherPort: return QStringLiteral("端口只能是 1986，也可以不写");
    case Problem::malformed: return QStringLiteral("这不是有效的 IPv4 地址或主机名");
    }
    return QString();
}

// What the notice says when a connection attempt to `ip` failed: the
// sharer's refusals have their own words, anything else (no answer, a
// network error, an answer that cannot be used) says the sharer could not
// be reached.
QString attemptFailureText(std::exception_ptr failure, const QString& ip)
{
    // An exception_ptr can be inspected only by throwing it again and catching by type. It must
    // not be null; the caller passes std::current_exception() from inside a handler.
    try {
        std::rethrow_exception(failure);
    } catch (const HttpError& e) {
        if (e.kind == HttpError::Kind::status) {
            switch (e.status) {
            case 403: return QStringLiteral("投屏码错误");
            case 429: return QStringLiteral("尝试次数过多，请稍后再试");
            case 503: return QStringLiteral("观看人数已满");
            default: break;
            }
        }
    } catch (...) {
    }
    // Reached by each failure without words of its own. Status 403 returns above, while status
    // 500, an HttpError of another kind and an exception of another type all end here.
    return QStringLiteral("无法连接到 ") + ip;
}

} // namespace

// ------------------------------------------------------------------- set-up

ScreenShareHomePageState::ScreenShareHomePageState(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("ScreenShareHomePage"));

    // 1. The renderer's initialisation runs on its own.
    _renderer = new rtc::VideoRenderer();
    detach(_renderer->initialize(), "renderer initialize");
    // 2. The sharing service.
    _server = new ScreenServer();
    // 3. The viewing service; its discovery starts now and runs for the
    //    page's whole life, and each change it reports rebuilds the page.
    QPointer<ScreenShareHomePageState> self(this);
    // The client can outlive the page, since dispose() leaves it to deleteLater, so its callbacks
    // test a QPointer before they touch the page.
    _client = new ScreenClient([self] {
        if (self)
            self->_requestRebuild();
    });
    // The sharer's stream is shown as it comes and goes, as the share view
    // shows the server's capture.
    connect(_client, &ScreenClient::remoteStreamChanged, this,
            [this] { _renderer->setSrcObject(_client->remoteStream()); });
    _client->onLinkEvent = [self](ScreenClient::LinkEvent event) {
        if (self)
            self->_onLinkEvent(event);
    };
    // While the link is back but the picture is not yet, the last one stays.
    connect(_renderer, &rtc::VideoRenderer::frameChanged, this, [this] {
        // An interruption sets _reconnecting and stores _lastPicture, and the restored event sets
        // _restored; the first frame with image data after that clears all three. A null frame
        // does not count, so the old picture is not replaced by nothing.
        if (_reconnecting && _restored && !_renderer->currentFrame().isNull()) {
            _reconnecting = false;
            _restored = false;
            _lastPicture = QImage();
            rebuild();
        }
    });
    _recent = std::make_unique<RecentSharers>();
    // Too many wrong PINs drew a new one: the badge shows it at once.
    connect(_server, &ScreenServer::pinRenewed, this, [this] {
        // Outside a running share there is nobody to tell. The next rebuild of the share view
        // reads the PIN from the server anyway.
        if (_mode != RtcMode::publish || !_isActive)
            return;
        _notice->showMessage(QStringLiteral("投屏码已更新"));
        rebuild();
    });
    // The share view offers the desktop sources and the cameras as they are.
    detach(_refreshDesktopSources(), "desktop sources");
    // When this is false, the cameras are first listed and watched once _switchMode enters the
    // sharing mode.
    if (rtc::sharingLikely())
        _watchCameras();
    // The share view shows how many are watching.
    connect(_server->viewerCount, &ObservableBase::changed, this, [this] {
        // The receive view takes nothing from this count, and switching to sharing rebuilds the
        // page, so a change in play mode can be ignored.
        if (_mode == RtcMode::publish)
            _requestRebuild();
    });
    // Publishing to a media server: the share view shows how it goes, and a
    // failure says so.
    connect(_server->publisher, &WhipPublisher::stateChanged, this, [this] {
        if (_mode == RtcMode::publish)
            _requestRebuild();
    });
    connect(_server->publisher, &WhipPublisher::publishFailed, this,
            [this](const QString&) { _notice->showMessage(QStringLiteral("无法发布到服务器")); });
    // A desktop share that found no sound goes on without it, and says so.
    connect(_server->soundUnavailable, &ObservableBase::changed, this, [this] {
        // A change back to false brings no notice, but it still asks for a rebuild because the
        // share view is given this value.
        if (_server->soundUnavailable->value())
            _notice->showMessage(QStringLiteral("无法获取系统声音"));
        if (_mode == RtcMode::publish)
            _requestRebuild();
    });

    // Content: title bar with the mode buttons, then the view of the mode.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* modes = new QWidget();
    auto* modeRow = new QHBoxLayout(modes);
    modeRow->setContentsMargins(0, 0, 0, 0);
    modeRow->setSpacing(16);
    // The buttons start without tap handlers and both views without inputs. The rebuild() that
    // ends the constructor supplies the handlers and the inputs of the view that shows.
    _shareButton = new ModeButton(QStringLiteral("共享"), true, {}, modes);
    _receiveButton = new ModeButton(QStringLiteral("接收"), false, {}, modes);
    modeRow->addWidget(_shareButton);
    modeRow->addWidget(_receiveButton);
    _titleBar = new WindowTitleBar(modes, this);
    column->addWidget(_titleBar);

    auto* viewHost = new QWidget(this);
    _views = new QStackedLayout(viewHost);
    _views->setContentsMargins(0, 0, 0, 0);
    _shareView = new ScreenServerUI(ScreenServerUI::Inputs{}, viewHost);
    _receiveView = new ScreenClientUI(ScreenClientUI::Inputs{}, viewHost);
    _views->addWidget(_shareView);
    _views->addWidget(_receiveView);
    column->addWidget(viewHost, 1);

    // Laid over everything, at the bottom centre of the page.
    _notice = new TransientNotice(this);
    _notice->setObjectName(QStringLiteral("notice"));

    // This has to come last: rebuild() uses the buttons, the views, the services and the list of
    // remembered sharers without testing whether they exist.
    rebuild();
}

// If dispose() has already run, its own flag turns this call into a no-op.
ScreenShareHomePageState::~ScreenShareHomePageState()
{
    dispose();
}

QWidget* ScreenShareHomePageState::currentView() const { return _views ? _views->currentWidget() : nullptr; }

void ScreenShareHomePageState::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::current().pageBackground());
}

// ------------------------------------------------------------------ building

void ScreenShareHomePageState::_requestRebuild()
{
    // The first request sets the flag and posts one call; later ones return here until that call
    // or a direct rebuild() has run. Three changes within one event handler thus cost one rebuild.
    if (_rebuildPending || _disposed)
        return;
    _rebuildPending = true;
    QPointer<ScreenShareHomePageState> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            // A direct rebuild() may have run since the call was posted. It has cleared the flag,
            // so the queued call finds nothing left to do.
            if (self && self->_rebuildPending)
                self->rebuild();
        },
        Qt::QueuedConnection);
}

void ScreenShareHomePageState::rebuild()
{
    // Cleared before the work starts, so a request made while the views take their inputs posts a
    // new rebuild instead of being swallowed.
    _rebuildPending = false;
    if (_disposed)
        return;

    _shareButton->setSelected(_mode == RtcMode::publish);
    _shareButton->setOnTap([this] { _runGuarded([this] { return _switchMode(RtcMode::publish); }, "mode switch"); });
    _receiveButton->setSelected(_mode == RtcMode::play);
    _receiveButton->setOnTap([this] { _runGuarded([this] { return _switchMode(RtcMode::play); }, "mode switch"); });

    if (_mode == RtcMode::publish) {
        ScreenServerUI::Inputs in;
        in.isSharing = _isActive;
        in.pin = _server->pin;
        in.videoSource = _videoSource;
        in.renderer = _renderer;
        in.onSourceChanged = [this](std::optional<ShareVideoSource> s) { _onSourceChanged(s); };
        in.onToggleShare = [this] { _runGuarded([this] { return _toggleShare(); }, "toggle share"); };
        in.stats = _server->stats;
        in.viewerCount = _server->viewerCount->value();
        // The address is filled in only while a share runs and the server knows its local address;
        // otherwise the field keeps its default.
        if (_isActive && _server->localIp())
            in.watchAddress = QStringLiteral("http://%1:%2/").arg(*_server->localIp()).arg(protocol::kSignalingPort);
        in.sourceId = _sourceId;
        in.quality = _quality;
        in.desktopSources = _desktopSources;
        in.cameras = _cameras;
        in.onSourceIdChanged = [this](std::optional<QString> id) { _onSourceIdChanged(std::move(id)); };
        in.onQualityChanged = [this](ShareQuality q) { _onQualityChanged(q); };
        // Windows open and close after the first listing, so the sources are listed again when the
        // user is about to choose. During a share the list is left alone.
        in.onSourcesOpening = [this] {
            if (!_isActive)
                detach(_refreshDesktopSources(), "desktop sources");
        };
        in.shareSound = _server->shareSound();
        in.onShareSoundChanged = [this](bool on) { _server->setShareSound(on); };
        in.soundUnavailable = _server->soundUnavailable->value();
        // Without a target the publish text keeps its default. With one, the text shows just the
        // endpoint's host, not the full address or the token, and connecting and retrying read the
        // same to the user.
        if (_server->publishTarget) {
            const WhipPublisher& p = *_server->publisher;
            const QString host = _server->publishTarget->endpoint.host();
            switch (p.state()) {
            case WhipPublisher::State::off:
                in.publishState = QStringLiteral("共享时发布到 ") + host;
                break;
            case WhipPublisher::State::connecting:
            case WhipPublisher::State::retrying:
                in.publishState = QStringLiteral("正在发布到 ") + host + QStringLiteral("…");
                break;
            case WhipPublisher::State::published:
                in.publishState = QStringLiteral("已发布到 ") + host;
                break;
            case WhipPublisher::State::failed:
                in.publishState = QStringLiteral("无法发布到服务器 ") + host;
                in.publishFailed = true;
                break;
            }
        }
        in.onPublishPressed = [this] { openPublishDialog(); };
        // The inputs go in before the view is brought to the front, so it does not appear with
        // those of its last visit.
        _shareView->setInputs(std::move(in));
        _views->setCurrentWidget(_shareView);
    } else {
        ScreenClientUI::Inputs in;
        in.isPlaying = _isActive;
        // The view gets a pointer to the client's own list, not a copy, so the list has to stay in
        // place while these inputs are in use.
        in.devices = &_client->devices;
        in.renderer = _renderer;
        in.onDeviceTap = [this](const DiscoveredDevice& d) {
            // The device is copied into the closure, because the operation runs on long after the
            // tap and the list may have changed by then.
            _runGuarded([this, d] { return _onDeviceTap(d); }, "device tap");
        };
        in.onDisconnect = [this] { _runGuarded([this] { return _onDisconnect(); }, "disconnect"); };
        in.stats = _client->stats;
        // The name is passed only while an attempt waits. Once the session is active the view is
        // no longer told that it is connecting.
        if (_connecting && !_isActive)
            in.connectingTo = _connectingTo;
        in.recent = _recent->entries();
        in.onRecentTap = [this](const RecentSharer& r) {
            _runGuarded([this, r] { return _askPinAndConnect(Target{r.address, r.name}); }, "remembered sharer tap");
        };
        in.onRecentRemove = [this](const RecentSharer& r) { _onRecentRemove(r); };
        in.onEnterAddress = [this] { _runGuarded([this] { return _onEnterAddress(); }, "enter address"); };
        in.soundMuted = _client->soundMuted();
        // The queued rebuild gives the view its new inputs after this handler has returned, not in
        // the middle of it.
        in.onSoundMuted = [this](bool muted) {
            _client->setSoundMuted(muted);
            _requestRebuild();
        };
        in.reconnecting = _isActive && _reconnecting;
        in.lastPicture = _lastPicture;
        _receiveView->setInputs(std::move(in));
        _views->setCurrentWidget(_receiveView);
    }
    emit rebuilt();
}

// Takes a function that makes the task, not the task itself: a QCoro task starts running as soon
// as its coroutine is called, so a ready-made one would have begun before the busy check. An
// operation asked for while another holds the controls is dropped, not queued.
void ScreenShareHomePageState::_runGuarded(std::function<QCoro::Task<>()> operation, const char* where)
{
    if (_busy || _disposed)
        return;
    _busy = true;
    // The token names this holder of the controls, so that an operation which gave them up early
    // cannot later free them from under its successor.
    const std::uint64_t token = ++_busyToken;
    // The coroutine lambda gets what it needs as parameters, which are kept in the coroutine's
    // frame. Captures would live in the temporary lambda object, which is gone once this statement
    // ends, while the operation may still be waiting.
    detach(
        [](QPointer<ScreenShareHomePageState> self, std::uint64_t token,
           std::function<QCoro::Task<>()> op) -> QCoro::Task<> {
            // The release sits in a destructor so that it happens when the operation ends in any
            // way, by returning or by throwing. The QPointer covers a page that went away
            // meanwhile.
            struct Release {
                QPointer<ScreenShareHomePageState> page;
                std::uint64_t token;
                ~Release()
                {
                    // Only while this operation still holds the controls.
                    if (page && page->_busyToken == token)
                        page->_busy = false;
                }
            } release{self, token};
            auto running = op();
            co_await std::move(running);
        }(QPointer<ScreenShareHomePageState>(this), token, std::move(operation)),
        where);
}

// Lets other operations start while the current one still waits. If an attempt holds token 5, this
// makes the token 6, and a disconnect pressed next takes 7; when the attempt ends, its 5 no longer
// matches and the disconnect keeps the controls.
void ScreenShareHomePageState::_releaseControls()
{
    _busy = false;
    ++_busyToken;
}

// Drops an attempt that is still waiting; after a successful connection _connecting is false and
// this does nothing. Raising the number makes the waiting coroutine leave quietly at its next
// check, and the client's disconnect is started without waiting for it.
void ScreenShareHomePageState::_cancelAttempt()
{
    if (!_connecting)
        return;
    _connecting = false;
    ++_attemptNumber;
    if (!_disposed) {
        detach(_client->disconnect(), "disconnect");
        _requestRebuild();
    }
}

// ---------------------------------------------------------------- operations
// Awaited tasks are named (GCC 12: see utils/async.h).

QCoro::Task<> ScreenShareHomePageState::_toggleShare()
{
    QPointer<ScreenShareHomePageState> self(this);
    if (_isActive) {
        // _isActive stays true until the server has stopped, so the page keeps showing a share
        // while one is still being taken down.
        auto stopping = _server->stop();
        co_await std::move(stopping);
        if (!self)
            co_return;
        _renderer->setSrcObject(nullptr);
        _isActive = false;
        rebuild();
    } else {
        // _isActive turns true only after the start has succeeded. Until then _busy marks the
        // start under way, which is why _choicesOpen() tests both.
        auto starting = _server->start();
        try {
            co_await std::move(starting);
        } catch (...) {
            // The page stays as it was; the failure goes on to the event
            // loop's handler as before.
            if (self)
                _notice->showMessage(QStringLiteral("无法开始共享"));
            throw;
        }
        if (!self)
            co_return;
        _renderer->setSrcObject(_server->localStream);
        _renderer->setMaxFrameRate(kPreviewFrameRate);
        _isActive = true;
        // A shared window that closes ends the share, and the notice says so.
        const bool window = std::any_of(_desktopSources.begin(), _desktopSources.end(), [&](const auto& s) {
            // The listing tells whether the chosen id belongs to a window. With no source chosen
            // _sourceId is empty and equals no id, so the default source counts as no window, and
            // neither does a camera.
            return _videoSource == ShareVideoSource::screen && s.id == _sourceId && s.type == QLatin1String("window");
        });
        if (window && _server->localStream) {
            for (const rtc::TrackPtr& track : _server->localStream->getVideoTracks()) {
                track->onEnded = [self] {
                    if (self)
                        self->_onShareSourceEnded();
                };
            }
        }
        rebuild();
    }
}

void ScreenShareHomePageState::_onShareSourceEnded()
{
    // The track's report can come after the share has ended or the mode has changed, and then
    // there is nothing left to stop.
    if (_disposed || _mode != RtcMode::publish || !_isActive)
        return;
    _notice->showMessage(QStringLiteral("共享的窗口已关闭"));
    // _isActive is true here, so the toggle takes its stopping branch.
    _runGuarded([this] { return _toggleShare(); }, "share source ended");
}

// Tells whether a choice of source or quality can still be taken. Callers must ask before they
// change their fields, because for a refused choice the rebuild() here hands the old values to the
// view again.
bool ScreenShareHomePageState::_choicesOpen()
{
    if (_isActive)
        return false;
    if (_busy) {
        // A start may be capturing right now: the choice would not be what
        // is shared. Show the choices in force again.
        rebuild();
        return false;
    }
    return true;
}

void ScreenShareHomePageState::_onSourceIdChanged(std::optional<QString> sourceId)
{
    if (!_choicesOpen())
        return;
    _sourceId = std::move(sourceId);
    rebuild();
    // The page's field feeds the view and this one feeds the server. Both have to change together,
    // or the view would show a different source from the one the server holds.
    _server->sourceId = _sourceId;
}

void ScreenShareHomePageState::_onQualityChanged(ShareQuality quality)
{
    if (!_choicesOpen())
        return;
    _quality = quality;
    rebuild();
    _server->quality = quality;
}

QCoro::Task<> ScreenShareHomePageState::_refreshDesktopSources()
{
    QPointer<ScreenShareHomePageState> self(this);
    auto listing = rtc::getDesktopSources({QStringLiteral("screen"), QStringLiteral("window")});
    std::vector<rtc::DesktopSource> sources = co_await std::move(listing);
    // The new list replaces the old one whole, so when two listings overlap, the one that finishes
    // last stays.
    if (!self || _disposed)
        co_return;
    _desktopSources = std::move(sources);
    _requestRebuild();
}

void ScreenShareHomePageState::_watchCameras()
{
    // Called each time the page enters the sharing mode, but it connects once. A second connection
    // would list the cameras twice for every change.
    if (std::exchange(_watchingCameras, true))
        return;
    connect(rtc::MediaDevices::instance(), &rtc::MediaDevices::devicechange, this, [this] { _refreshCameras(); });
    // The signal reports later changes only, so the cameras present now are read here.
    _cameras = rtc::MediaDevices::instance()->enumerateDevices();
}

void ScreenShareHomePageState::_refreshCameras()
{
    if (_disposed)
        return;
    _cameras = rtc::MediaDevices::instance()->enumerateDevices();
    // During a share or another operation the list is updated but the choice in force is left
    // alone.
    if (!_isActive && !_busy) {
        // A chosen camera that went is no choice any more; without a second
        // camera nothing faces away.
        if (_videoSource != ShareVideoSource::screen && _sourceId
            && std::none_of(_cameras.begin(), _cameras.end(), [&](const auto& c) { return c.deviceId == *_sourceId; }))
            _sourceId.reset();
        // This must follow the reset above. Say the back camera was chosen by its id and is
        // unplugged, leaving one camera: the id is cleared first, then this test sees one camera
        // and no id and falls back to the front. Had the other camera gone instead, the id would
        // still be set and the choice would stand.
        if (_videoSource == ShareVideoSource::cameraBack && _cameras.size() < 2 && !_sourceId)
            _videoSource = ShareVideoSource::cameraFront;
        _server->videoSource = _videoSource;
        _server->sourceId = _sourceId;
    }
    _requestRebuild();
}

void ScreenShareHomePageState::_onSourceChanged(std::optional<ShareVideoSource> source)
{
    // An empty source is no choice. It returns before _choicesOpen() is asked, so it does not
    // cause a redraw either.
    if (!source || !_choicesOpen())
        return;
    if (*source != _videoSource)
        _sourceId.reset(); // the new kind's own source until another is chosen
    _videoSource = *source;
    rebuild();
    _server->videoSource = *source;
    _server->sourceId = _sourceId;
}

QCoro::Task<> ScreenShareHomePageState::_onDeviceTap(DiscoveredDevice device)
{
    // A discovered device goes by its IP here, so the address also serves as the name in notices
    // and in the remembered list.
    auto connecting = _askPinAndConnect(Target{device.ip, device.ip});
    co_await std::move(connecting);
}

QCoro::Task<> ScreenShareHomePageState::_onEnterAddress()
{
    QPointer<ScreenShareHomePageState> self(this);
    auto asking = _askForAddress();
    const std::optional<QString> address = co_await std::move(asking);
    // No value means the dialog was cancelled. The address may be a host name, which
    // _connectWithPin looks up.
    if (!self || !address)
        co_return;
    auto connecting = _askPinAndConnect(Target{*address, *address});
    co_await std::move(connecting);
}

// Tapped, remembered and typed sharers all come through here, as does the new try after a changed
// PIN, which passes a message to show above the field.
QCoro::Task<> ScreenShareHomePageState::_askPinAndConnect(Target target, std::optional<QString> message)
{
    QPointer<ScreenShareHomePageState> self(this);
    auto asking = _askForPin(std::move(message));
    const std::optional<QString> pin = co_await std::move(asking);
    // Cancelling gives no value, while connecting with a blank field gives an empty string,
    // because _askForPin trims spaces. Both end here before the client is involved.
    if (!self || !pin || pin->isEmpty() || _mode != RtcMode::play)
        co_return;
    auto connecting = _connectWithPin(target, *pin);
    co_await std::move(connecting);
}

void ScreenShareHomePageState::_onRecentRemove(const RecentSharer& sharer)
{
    // Nothing is awaited here, so _runGuarded is not needed, but the same flag keeps the list
    // still while an operation holds the controls.
    if (_busy || _disposed)
        return;
    _recent->forget(sharer.address);
    rebuild();
}

QCoro::Task<> ScreenShareHomePageState::_connectWithPin(Target target, QString pin)
{
    QPointer<ScreenShareHomePageState> self(this);
    // A new attempt replaces one still under way.
    _cancelAttempt();
    // The number tells this attempt from older ones. If attempt 4 is still waiting,
    // _cancelAttempt() raises the count to 5 and this one takes 6; the old coroutine wakes, finds
    // its 4 out of date and returns without touching the page.
    const std::uint64_t attempt = ++_attemptNumber;
    _connecting = true;
    _connectingTo = target.name;
    // The disconnect action also goes through _runGuarded, so it would be ignored for the whole
    // wait if this attempt kept the controls.
    _releaseControls();
    rebuild(); // "断开共享" cancels the attempt while it waits
    try {
        // A host name is looked up first; the connection goes to its address.
        auto looking = lookUpIPv4(target.address);
        const QString ip = co_await std::move(looking);
        // An attempt cancelled during the lookup stops here, before it asks the client to connect.
        if (!self || _attemptNumber != attempt)
            co_return;
        auto connecting = _client->connectTo(DiscoveredDevice{ip, QDateTime::currentDateTime()}, pin);
        co_await std::move(connecting);
    } catch (...) {
        if (!self || _attemptNumber != attempt)
            co_return; // cancelled: nothing to report
        _connecting = false;
        // The device list stays; the notice says why.
        _notice->showMessage(attemptFailureText(std::current_exception(), target.name));
        rebuild();
        // The user has been told by now; the failure still travels on through _runGuarded to
        // detach.
        throw;
    }
    // The connection may have come up after the user cancelled, started another attempt or changed
    // the mode, and then it must not mark the page active.
    if (!self || _attemptNumber != attempt || _mode != RtcMode::play)
        co_return;
    _connecting = false;
    // The renderer is not touched here; it gets its stream from the remoteStreamChanged handler
    // set up in the constructor.
    _isActive = true;
    // Kept so that a PIN change during the session can ask again for the same sharer.
    _session = target;
    _reconnecting = false;
    _restored = false;
    // Reached only after a successful connection, so a mistyped address or a wrong PIN leaves no
    // entry. The address is stored as given, so a host name is looked up afresh next time.
    _recent->remember(RecentSharer{target.address, target.name});
    rebuild();
}

QCoro::Task<> ScreenShareHomePageState::_onDisconnect()
{
    QPointer<ScreenShareHomePageState> self(this);
    // Cancelling an attempt and leaving a session both come this way, so the state of both is
    // cleared whether or not it was set.
    _connecting = false;
    ++_attemptNumber; // an attempt under way ends with the disconnect below
    _reconnecting = false;
    _restored = false;
    _lastPicture = QImage();
    auto disconnecting = _client->disconnect();
    co_await std::move(disconnecting);
    if (!self)
        co_return;
    _renderer->setSrcObject(nullptr);
    _isActive = false;
    rebuild();
}

void ScreenShareHomePageState::_onLinkEvent(ScreenClient::LinkEvent event)
{
    if (_disposed || _mode != RtcMode::play || !_isActive)
        return;
    switch (event) {
    case ScreenClient::LinkEvent::interrupted:
        // The last picture stays, dimmed, while the client tries again.
        _reconnecting = true;
        // A second interruption can come before the first new picture; it starts the wait over, so
        // that the next restored event counts and not the last one.
        _restored = false;
        _lastPicture = _renderer->currentFrame();
        rebuild();
        break;
    case ScreenClient::LinkEvent::restored:
        // No rebuild yet: the old picture stays until the frameChanged handler in the constructor
        // sees a new one.
        _restored = true;
        break;
    case ScreenClient::LinkEvent::pinChanged:
        if (_busy) {
            // A dialog of the user's is open: the words, and the list.
            _notice->showMessage(QStringLiteral("投屏码已更改"));
            detach(_onDisconnect(), "disconnect");
        } else {
            // Copied, because _session is a field of the page and the dialog and the new
            // connection run over many events.
            const Target target = _session;
            _runGuarded([this, target] { return _askForNewPin(target); }, "new PIN");
        }
        break;
    case ScreenClient::LinkEvent::givenUp:
        _notice->showMessage(QStringLiteral("连接已断开"));
        // Started directly and not through _runGuarded, which would drop it if another operation
        // held the controls.
        detach(_onDisconnect(), "disconnect");
        break;
    }
}

QCoro::Task<> ScreenShareHomePageState::_askForNewPin(Target target)
{
    QPointer<ScreenShareHomePageState> self(this);
    // The old session ends before the dialog opens, so a user who cancels the dialog is left with
    // the list of sharers and not with a dead picture.
    auto ending = _onDisconnect();
    co_await std::move(ending);
    if (!self)
        co_return;
    auto connecting = _askPinAndConnect(target, QStringLiteral("投屏码已更改"));
    co_await std::move(connecting);
}

QCoro::Task<> ScreenShareHomePageState::_switchMode(RtcMode target)
{
    QPointer<ScreenShareHomePageState> self(this);
    if (_mode == target)
        co_return;
    // An attempt still waiting is dropped without a question; only a running session asks for
    // confirmation.
    _cancelAttempt();
    if (_isActive) {
        auto confirming = _confirmSwitchMode();
        const bool confirmed = co_await std::move(confirming);
        // If the user declines, the session and the mode stay as they are.
        if (!self || !confirmed)
            co_return;
        auto cleaning = _cleanupCurrentSession();
        co_await std::move(cleaning);
        if (!self)
            co_return;
    }
    // Set only after the clean-up, because _cleanupCurrentSession() reads _mode to decide whether
    // the server or the client has to stop.
    _mode = target;
    if (_mode == RtcMode::play)
        rtc::prepareToReceive(); // while the user picks a sharer and types its PIN
    else {
        rtc::prepareToShare(); // while the user picks a source
        _watchCameras();
    }
    rebuild();
}

QCoro::Task<> ScreenShareHomePageState::_cleanupCurrentSession()
{
    QPointer<ScreenShareHomePageState> self(this);
    if (_mode == RtcMode::publish) {
        auto stopping = _server->stop();
        co_await std::move(stopping);
        if (!self)
            co_return;
    } else {
        // Not awaited, so leaving a viewing session does not hold up the switch; the sharing
        // branch does wait for its server.
        detach(_client->disconnect(), "disconnect");
    }
    _renderer->setSrcObject(nullptr);
    _isActive = false;
    rebuild();
}

// Gives no value when the dialog is cancelled and the trimmed text otherwise. The text may be
// empty; the caller deals with that.
QCoro::Task<std::optional<QString>> ScreenShareHomePageState::_askForPin(std::optional<QString> message)
{
    const AppTheme& theme = AppTheme::current();
    auto* dialog = new ModalDialog(this, QStringLiteral("输入投屏码"),
                                   ModalDialog::CardLook{theme.dialogTheme.backgroundColor, 28});
    dialog->setObjectName(QStringLiteral("pinDialog"));
    QLineEdit* field = makeDialogField(theme, QStringLiteral("pinField"));
    // A hint to on-screen keyboards. It does not stop letters from being typed.
    field->setInputMethodHints(Qt::ImhPreferNumbers);
    if (message) {
        // Why the dialog opened by itself, above the field.
        auto* content = new QWidget();
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(makeDialogMessage(theme, QStringLiteral("pinMessage"), *message, true));
        column->addWidget(field);
        // Focus given to the container passes to the field, so typing works as it does when the
        // field itself is the content.
        content->setFocusProxy(field);
        content->setFocusPolicy(Qt::StrongFocus);
        dialog->setContent(content);
    } else {
        dialog->setContent(field);
    }
    dialog->addAction(QStringLiteral("取消"), textActionLook(theme.colorScheme.primary),
                      [] { return std::optional<QVariant>(); });
    // The field belongs to the dialog, so the action tests a QPointer and yields an empty text if
    // the field is gone.
    QPointer<QLineEdit> fieldRef(field);
    dialog->addAction(QStringLiteral("连接"), filledActionLook(), [fieldRef] {
        return std::optional<QVariant>(fieldRef ? fieldRef->text().trimmed() : QString());
    });
    auto showing = dialog->exec();
    const std::optional<QVariant> result = co_await std::move(showing);
    if (!result)
        co_return std::nullopt;
    co_return result->toString();
}

QCoro::Task<std::optional<QString>> ScreenShareHomePageState::_askForAddress()
{
    const AppTheme& theme = AppTheme::current();
    auto* dialog = new ModalDialog(this, QStringLiteral("输入地址"),
                                   ModalDialog::CardLook{theme.dialogTheme.backgroundColor, 28});
    dialog->setObjectName(QStringLiteral("addressDialog"));
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    QLineEdit* field = makeDialogField(theme, QStringLiteral("addressField"));
    field->setPlaceholderText(QStringLiteral("例如 192.168.1.20"));
    field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
    QLabel* message = makeDialogMessage(theme, QStringLiteral("addressMessage"), QString(), false);
    column->addWidget(field);
    column->addWidget(message);
    content->setFocusProxy(field);
    content->setFocusPolicy(Qt::StrongFocus);
    dialog->setContent(content);
    dialog->addAction(QStringLiteral("取消"), textActionLook(theme.colorScheme.primary),
                      [] { return std::optional<QVariant>(); });
    QPointer<QLineEdit> fieldRef(field);
    // The action parses the text again instead of relying on the last check, and passes on the
    // parser's host, not the raw text.
    ThemedButton* next = dialog->addAction(QStringLiteral("下一步"), filledActionLook(), [fieldRef] {
        const protocol::TypedAddress typed = protocol::parseTypedAddress(fieldRef ? fieldRef->text() : QString());
        return typed.problem == protocol::TypedAddress::Problem::none ? std::optional<QVariant>(typed.host)
                                                                      : std::optional<QVariant>();
    });
    // Checked as it is typed: only an address can go on.
    auto check = [message, next](const QString& text) {
        const AppTheme& theme = AppTheme::current();
        const protocol::TypedAddress typed = protocol::parseTypedAddress(text);
        const QString words = typedAddressMessage(typed.problem);
        message->setText(words);
        QPalette pal = message->palette();
        // An empty field gets its prompt in the ordinary small-text colour, since the user has
        // done nothing wrong yet; other problems show in the error colour. A valid address has no
        // words, so the label is hidden and the button enabled.
        pal.setColor(QPalette::WindowText, typed.problem == protocol::TypedAddress::Problem::empty
                                               ? theme.bodySmall.color
                                               : theme.colorScheme.error);
        message->setPalette(pal);
        message->setVisible(!words.isEmpty());
        next->setEnabled(typed.problem == protocol::TypedAddress::Problem::none);
    };
    // The label is the context object, so the connection ends with it and the check does not write
    // to a deleted label.
    connect(field, &QLineEdit::textChanged, message, check);
    // Return presses the button, so both ways run the same action with its own parsing.
    connect(field, &QLineEdit::returnPressed, next, [next] {
        if (next->isEnabled())
            next->click();
    });
    // textChanged does not fire for a field that starts empty. This first run shows the prompt and
    // disables the button before the dialog opens.
    check(QString());
    auto showing = dialog->exec();
    const std::optional<QVariant> result = co_await std::move(showing);
    if (!result)
        co_return std::nullopt;
    co_return result->toString();
}

QCoro::Task<bool> ScreenShareHomePageState::_confirmSwitchMode()
{
    const AppTheme& theme = AppTheme::current();
    auto* dialog = new ModalDialog(this, QStringLiteral("切换模式"),
                                   ModalDialog::CardLook{withOpacity(theme.pageBackground(), 0.95), 12});
    dialog->setObjectName(QStringLiteral("switchDialog"));
    auto* text = new QLabel(QStringLiteral("切换模式将结束当前共享 / 接收，并自动进入新的模式。"));
    text->setWordWrap(true);
    text->setFont(theme.dialogTheme.contentTextStyle.font);
    QPalette pal = text->palette();
    pal.setColor(QPalette::WindowText, theme.dialogTheme.contentTextStyle.color);
    text->setPalette(pal);
    dialog->setContent(text);
    dialog->addAction(QStringLiteral("取消"), textActionLook(withOpacity(theme.bodyMedium.color, 0.7)),
                      [] { return std::optional<QVariant>(false); });
    dialog->addAction(QStringLiteral("切换"), textActionLook(theme.colorScheme.primary),
                      [] { return std::optional<QVariant>(true); });
    auto showing = dialog->exec();
    const std::optional<QVariant> result = co_await std::move(showing);
    // A dialog that closes without a result counts as a refusal, like the cancel action's false.
    co_return result && result->toBool();
}

// ------------------------------------------------------------------ shutdown

QCoro::Task<> ScreenShareHomePageState::handleManualExit()
{
    qCInfo(lcPages).noquote() << QStringLiteral("业务层：接收到退出指令，开始释放 WebRTC 和 Socket...");
    QPointer<ScreenShareHomePageState> self(this);
    // An attempt under way ends with the client's disposal below.
    _connecting = false;
    // Makes a waiting attempt find its number out of date, so it reports no failure while the
    // client shuts down.
    ++_attemptNumber;
    if (_isActive) {
        auto cleaning = _cleanupCurrentSession();
        co_await std::move(cleaning);
        if (!self)
            co_return;
    }
    // A share ended just above is stopped a second time here, and dispose() releases all three
    // again later because _disposed is not set here. Their stop and dispose methods must therefore
    // accept repeated calls.
    detach(_server->stop(), "server stop");
    _client->dispose();
    detach(_renderer->dispose(), "renderer dispose");
    qCInfo(lcPages).noquote() << QStringLiteral("业务层：资源释放完毕");
}

// The server, the client and the renderer were created without a parent, so Qt does not delete
// them with the page; this method sees to it. It runs from the destructor and so cannot wait for
// them.
void ScreenShareHomePageState::dispose()
{
    if (_disposed)
        return;
    // Set before the releases begin, so signals and coroutines that still reach the page find
    // rebuild(), _requestRebuild() and _runGuarded() closed.
    _disposed = true;
    _connecting = false;
    ++_attemptNumber;
    // The services and the renderer outlive the page until their own
    // release has run to its end; nobody waits for it.
    ScreenServer* server = _server;
    ScreenClient* client = _client;
    rtc::VideoRenderer* renderer = _renderer;
    detach(
        [](ScreenServer* s) -> QCoro::Task<> {
            // The destructor schedules the deletion once stop() has finished, even if it threw.
            // The server arrives as a parameter because the lambda object and the page may both be
            // gone by then.
            struct Free {
                ScreenServer* s;
                ~Free() { s->deleteLater(); }
            } free{s};
            auto stopping = s->stop();
            co_await std::move(stopping);
        }(server),
        "server stop");
    // The client's release is a plain call with nothing to await, so its deletion can be scheduled
    // right after it.
    client->dispose();
    client->deleteLater();
    detach(
        [](rtc::VideoRenderer* r) -> QCoro::Task<> {
            struct Free {
                rtc::VideoRenderer* r;
                ~Free() { r->deleteLater(); }
            } free{r};
            auto disposing = r->dispose();
            co_await std::move(disposing);
        }(renderer),
        "renderer dispose");
}

// An empty target turns publishing off. In play mode no redraw is needed, because the share view
// is rebuilt when the mode changes.
void ScreenShareHomePageState::setPublishTarget(std::optional<WhipTarget> target)
{
    _server->setPublishing(std::move(target));
    if (_mode == RtcMode::publish)
        _requestRebuild();
}

void ScreenShareHomePageState::openPublishDialog()
{
    const QString path = publishSettingsPath();
    PublishSettings initial = loadPublishSettings(path);
    // A target in force takes precedence over the saved settings, since setPublishTarget() can set
    // one without saving it.
    if (_server->publishTarget) {
        initial.url = _server->publishTarget->endpoint.toString();
        initial.token = _server->publishTarget->token;
    }
    auto* dialog = new PublishDialog(initial, _server->publishTarget.has_value(), this);
    // Qt deletes the closed dialog through deleteLater, so the finished handler below can still
    // read its choice and settings.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this, dialog, path](int) {
        switch (dialog->choice()) {
        case PublishDialog::Choice::cancel:
            return;
        case PublishDialog::Choice::stop:
            // The saved settings are left as they are, so the next dialog is filled in with them
            // again.
            setPublishTarget(std::nullopt);
            return;
        case PublishDialog::Choice::publish: {
            const PublishSettings entered = dialog->settings();
            savePublishSettings(path, entered);
            // Strict mode keeps QUrl from repairing the text: a malformed address gives an invalid
            // URL instead of a guess at what was meant.
            setPublishTarget(WhipTarget {QUrl(entered.url, QUrl::StrictMode), entered.token});
            return;
        }
        }
    });
    // open() returns at once and the outcome arrives through finished, so this dialog does not
    // hold the controls as the awaited ones do.
    dialog->open();
}

} // namespace lumen
