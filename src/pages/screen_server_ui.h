#pragma once
// The share view: source choice, preview of what is sent, the PIN to type on
// the viewing side, the link figures and the start / stop button. It shows
// only what the home page hands it and reports actions through callbacks.
#include "models/rtc_stats.h"
#include "rtc/rtc.h"
#include "services/share_video_source.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace lumen {

class NetworkStatsOverlay;
class QrCodeView;
class ThemedButton;

class ScreenServerUI : public QWidget {
    Q_OBJECT
public:
    struct Inputs {
        bool isSharing = false;
        std::optional<QString> pin;
        ShareVideoSource videoSource = ShareVideoSource::screen;
        rtc::VideoRenderer* renderer = nullptr;
        std::function<void(std::optional<ShareVideoSource>)> onSourceChanged;
        std::function<void()> onToggleShare;
        ObservableStats* stats = nullptr;
        // Viewers connected to the running share (ours and browsers); shown
        // beside the PIN.
        int viewerCount = 0;
        // The address a browser watches the share at; shown below the PIN,
        // as text and as a QR code, while sharing.
        std::optional<QString> watchAddress;
        // The source of the kind in videoSource chosen in the source
        // drop-down (a desktop source's id or a camera's deviceId); none:
        // the kind's own (the first desktop source, the facing mode's camera).
        std::optional<QString> sourceId;
        // The quality chosen; none: the standard encoding.
        std::optional<ShareQuality> quality;
        // What the drop-down offers: the desktop sources and the cameras.
        std::vector<rtc::DesktopSource> desktopSources;
        std::vector<rtc::MediaDeviceInfo> cameras;
        std::function<void(std::optional<QString>)> onSourceIdChanged;
        std::function<void(ShareQuality)> onQualityChanged;
        // The source drop-down is about to open (its entries may be renewed).
        std::function<void()> onSourcesOpening;
        // Whether the desktop's sound goes with its picture (the switch is
        // shown for the desktop source only, and works during a share too).
        bool shareSound = true;
        std::function<void(bool)> onShareSoundChanged;
        // The running share found no sound to capture.
        bool soundUnavailable = false;
        // Publishing to a media server: the line under the choices
        // ("已发布到 <host>"; empty: not publishing), and whether it tells
        // of a failure.
        QString publishState;
        bool publishFailed = false;
        // The "发布到服务器" entry was pressed.
        std::function<void()> onPublishPressed;
    };

    explicit ScreenServerUI(Inputs inputs, QWidget* parent = nullptr);

    // Shows the view for new inputs (the page calls it on every rebuild).
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return _in; }

    // The parts, for tests and screenshots.
    QComboBox* sourceList() const { return _sources; }
    QComboBox* sourceChoice() const { return _choice; }
    QComboBox* qualityList() const { return _quality; }
    QCheckBox* soundSwitch() const { return _sound; }
    QLabel* soundNotice() const { return _soundNotice; }
    QPushButton* publishButton() const { return _publishButton; }
    QLabel* publishStateLabel() const { return _publishState; }
    QLabel* idleText() const { return _idle; }
    QLabel* pinBadge() const { return _pin; }
    QLabel* viewerBadge() const { return _viewers; }
    QLabel* addressBadge() const { return _address; }
    QrCodeView* qrCode() const { return _qr; }
    NetworkStatsOverlay* overlay() const { return _overlay; }
    ThemedButton* toggleButton() const { return _toggle; }
    QWidget* videoView() const { return _video; }
    QWidget* previewFrame() const { return _frame; }

    // Entry texts of the source list, in order, with their values.
    static QString sourceText(ShareVideoSource source);
    // Entry texts of the source drop-down and of the quality list.
    static QString desktopSourceText(const rtc::DesktopSource& source);
    static QString qualityText(ShareQuality quality);
    // The camera that a camera kind shares when no other was chosen: the
    // first faces the user, the second one away (none when missing).
    static std::optional<QString> defaultCamera(ShareVideoSource source,
                                                const std::vector<rtc::MediaDeviceInfo>& cameras);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _apply();
    void _applyChoices();
    void _layoutPreview();

    Inputs _in;
    QComboBox* _sources = nullptr;
    QComboBox* _choice = nullptr;
    QComboBox* _quality = nullptr;
    QCheckBox* _sound = nullptr;
    QLabel* _soundNotice = nullptr;
    QPushButton* _publishButton = nullptr;
    QLabel* _publishState = nullptr;
    QWidget* _previewArea = nullptr;
    QWidget* _frame = nullptr;
    QWidget* _video = nullptr;
    rtc::VideoRenderer* _videoRenderer = nullptr;
    QLabel* _idle = nullptr;
    QLabel* _pin = nullptr;
    QLabel* _viewers = nullptr;
    QLabel* _address = nullptr;
    QrCodeView* _qr = nullptr;
    NetworkStatsOverlay* _overlay = nullptr;
    ObservableStats* _overlayStats = nullptr;
    ThemedButton* _toggle = nullptr;
    bool _applying = false;
};

} // namespace lumen
