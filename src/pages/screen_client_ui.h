#pragma once
// The receive view: the list of announced sharers, or the remote picture with
// the link figures and the disconnect button. It shows only what the home
// page hands it and reports actions through callbacks.
#include "models/discovered_device.h"
#include "models/rtc_stats.h"
#include "rtc/rtc.h"
#include "services/recent_sharers.h"

#include <QImage>
#include <QScrollArea>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace lumen {

class NetworkStatsOverlay;
class ThemedButton;

// One entry of the device list: cast symbol, address, "点击连接".
class DeviceTile : public QWidget {
    Q_OBJECT
public:
    DeviceTile(DiscoveredDevice device, std::function<void(const DiscoveredDevice&)> onTap, QWidget* parent = nullptr);
    const DiscoveredDevice& device() const { return _device; }
    QSize sizeHint() const override;

    // A remembered sharer: its name, its address below (when it differs)
    // or "点击连接", greyed while it does not announce itself, and a small ×
    // at the end that calls onRemove.
    void showRemembered(const RecentSharer& sharer, bool announcing, std::function<void()> onRemove);
    QString title() const { return _title; }
    bool greyed() const { return _greyed; }
    QAbstractButton* removeButton() const { return _remove; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    DiscoveredDevice _device;
    std::function<void(const DiscoveredDevice&)> _onTap;
    QString _title;
    QString _subtitle;
    bool _greyed = false;
    QAbstractButton* _remove = nullptr;
    bool _hovered = false;
    bool _pressed = false;
};

class ScreenClientUI : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        bool isPlaying = false;
        const DeviceTable* devices = nullptr;
        rtc::VideoRenderer* renderer = nullptr;
        std::function<void(const DiscoveredDevice&)> onDeviceTap;
        std::function<void()> onDisconnect;
        ObservableStats* stats = nullptr;
        // While not playing: the address of a connection attempt under way.
        // The list stays, and a bar below it offers "断开共享" to cancel.
        std::optional<QString> connectingTo;
        // Below the announced sharers, under "最近连接": the sharers connected
        // to before. A tap connects as to a typed address; the × forgets.
        std::vector<RecentSharer> recent;
        std::function<void(const RecentSharer&)> onRecentTap;
        std::function<void(const RecentSharer&)> onRecentRemove;
        // The "输入地址" button below the list.
        std::function<void()> onEnterAddress;
        // While playing: the link is away and the viewer tries to bring it
        // back; the last picture stays, dimmed, with the words over it.
        bool reconnecting = false;
        QImage lastPicture;
        // While playing: the speaker button in the bar above the picture
        // mutes the sharer's sound (and plays it again).
        bool soundMuted = false;
        std::function<void(bool)> onSoundMuted;
    };

    explicit ScreenClientUI(Inputs inputs, QWidget* parent = nullptr);

    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return _in; }

    // The parts, for tests and screenshots.
    QLabel* emptyText() const { return _empty; }
    QWidget* deviceList() const { return _listScroll; }
    QList<DeviceTile*> tiles() const;
    QWidget* playingView() const { return _playing; }
    QWidget* videoView() const { return _video; }
    NetworkStatsOverlay* overlay() const { return _overlay; }
    ThemedButton* disconnectButton() const { return _disconnect; }
    QAbstractButton* soundButton() const { return _sound; }
    // The bar shown while an attempt is under way, its text and its button.
    QWidget* connectingBar() const { return _connectingBar; }
    QLabel* connectingText() const { return _connectingText; }
    ThemedButton* cancelButton() const { return _cancel; }
    // The addresses listed now, in order.
    QStringList listedAddresses() const { return _shownIps; }
    // The remembered sharers listed now, in order, and their heading.
    QList<DeviceTile*> recentTiles() const;
    QLabel* recentHeading() const { return _recentHeading; }
    ThemedButton* enterAddressButton() const { return _enterAddress; }
    // Laid over the picture while reconnecting.
    QWidget* reconnectCover() const { return _cover; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _apply();
    void _buildDeviceList();
    void _buildPlayingView();
    void _buildConnectingBar();
    void _layoutVideoBox();

    Inputs _in;
    QStackedLayout* _stack = nullptr;
    QLabel* _empty = nullptr;
    QScrollArea* _listScroll = nullptr;
    QVBoxLayout* _listLayout = nullptr;
    QStringList _shownIps;
    QStringList _shownList; // what the list shows, to redraw it only on a change
    QLabel* _recentHeading = nullptr;
    ThemedButton* _enterAddress = nullptr;
    QWidget* _cover = nullptr;
    QWidget* _playing = nullptr;
    QWidget* _videoBox = nullptr;
    QWidget* _video = nullptr;
    rtc::VideoRenderer* _videoRenderer = nullptr;
    NetworkStatsOverlay* _overlay = nullptr;
    ObservableStats* _overlayStats = nullptr;
    ThemedButton* _disconnect = nullptr;
    QAbstractButton* _sound = nullptr;
    QWidget* _connectingBar = nullptr;
    QLabel* _connectingText = nullptr;
    ThemedButton* _cancel = nullptr;
};

} // namespace lumen
