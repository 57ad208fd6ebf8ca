#pragma once
// Live link figures (received and sent throughput, frame rate) in a small
// translucent box over the video. Follows its observable sample by itself and
// takes no space while every figure is zero.
#include "models/rtc_stats.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

namespace lumen {

class NetworkStatsOverlay : public QWidget {
    Q_OBJECT
public:
    explicit NetworkStatsOverlay(ObservableStats* stats, QWidget* parent = nullptr);

    // The lines shown for a sample, top to bottom; empty when nothing is shown.
    static QStringList linesFor(const RtcStats& s);
    // The lines shown now.
    QStringList lines() const { return _lines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _redraw();

    QPointer<ObservableStats> _stats;
    QStringList _lines; // what the last drawing showed
};

} // namespace lumen
