#pragma once

#include "lesson/phrases.h"
#include "lesson/scroll.h"

#include <QFrame>
#include <array>
#include <cstdint>

class QLabel;

namespace app {

// The score picture behind its viewport: Picture1 (the viewport), Picture2 (the picture in a
// one-pixel flat border, engraved for the window's pixel density) and the 15 red phrase markers
// Label11 on the picture. Geometry is in window pixels at every density.
class ScoreView {
public:
    explicit ScoreView(QWidget* window);

    QFrame* picture1() const { return picture1_; }
    QLabel* picture2() const { return picture2_; }
    QWidget* label11(int index) const { return label11_.at(static_cast<std::size_t>(index)); }

    // Picture2's top edge in twips below the top of the viewport's inner area, exactly as set.
    lesson::ScrollOffset scrollOffset() const { return offset_; }

    void scrollToPosition(lesson::PerformancePosition pos);
    void advanceScroll(lesson::PerformancePosition playPos);
    void showPhraseMarkers(std::int16_t a, std::int16_t b);
    void hideAllMarkers();

private:
    void setOffset(lesson::ScrollOffset offset);

    QFrame* picture1_;
    QWidget* viewportArea_; // Picture1's inner area: positions are measured from it, and it clips
    QLabel* picture2_;
    std::array<QWidget*, lesson::kMarkerCount> label11_{};
    lesson::ScrollOffset offset_ = 0;
};

} // namespace app
