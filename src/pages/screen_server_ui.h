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

class QComboBox;
class QLabel;

namespace lumen {

class NetworkStatsOverlay;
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
        // Viewers connected to the running share; shown beside the PIN.
        int viewerCount = 0;
    };

    explicit ScreenServerUI(Inputs inputs, QWidget* parent = nullptr);

    // Shows the view for new inputs (the page calls it on every rebuild).
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return _in; }

    // The parts, for tests and screenshots.
    QComboBox* sourceList() const { return _sources; }
    QLabel* idleText() const { return _idle; }
    QLabel* pinBadge() const { return _pin; }
    QLabel* viewerBadge() const { return _viewers; }
    NetworkStatsOverlay* overlay() const { return _overlay; }
    ThemedButton* toggleButton() const { return _toggle; }
    QWidget* videoView() const { return _video; }
    QWidget* previewFrame() const { return _frame; }

    // Entry texts of the source list, in order, with their values.
    static QString sourceText(ShareVideoSource source);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _apply();
    void _layoutPreview();

    Inputs _in;
    QComboBox* _sources = nullptr;
    QWidget* _previewArea = nullptr;
    QWidget* _frame = nullptr;
    QWidget* _video = nullptr;
    rtc::VideoRenderer* _videoRenderer = nullptr;
    QLabel* _idle = nullptr;
    QLabel* _pin = nullptr;
    QLabel* _viewers = nullptr;
    NetworkStatsOverlay* _overlay = nullptr;
    ObservableStats* _overlayStats = nullptr;
    ThemedButton* _toggle = nullptr;
    bool _applying = false;
};

} // namespace lumen
