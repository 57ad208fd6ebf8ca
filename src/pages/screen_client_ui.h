#pragma once
// The receive view: the list of announced sharers, or the remote picture with
// the link figures and the disconnect button. It shows only what the home
// page hands it and reports actions through callbacks.
#include "models/discovered_device.h"
#include "models/rtc_stats.h"
#include "rtc/rtc.h"

#include <QScrollArea>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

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

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    DiscoveredDevice _device;
    std::function<void(const DiscoveredDevice&)> _onTap;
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
    // The bar shown while an attempt is under way, its text and its button.
    QWidget* connectingBar() const { return _connectingBar; }
    QLabel* connectingText() const { return _connectingText; }
    ThemedButton* cancelButton() const { return _cancel; }
    // The addresses listed now, in order.
    QStringList listedAddresses() const { return _shownIps; }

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
    QWidget* _playing = nullptr;
    QWidget* _videoBox = nullptr;
    QWidget* _video = nullptr;
    rtc::VideoRenderer* _videoRenderer = nullptr;
    NetworkStatsOverlay* _overlay = nullptr;
    ObservableStats* _overlayStats = nullptr;
    ThemedButton* _disconnect = nullptr;
    QWidget* _connectingBar = nullptr;
    QLabel* _connectingText = nullptr;
    ThemedButton* _cancel = nullptr;
};

} // namespace lumen
