#pragma once

#include "lesson/coach.h"
#include "lesson/mistakes.h"
#include "lesson/phrases.h"
#include "lesson/scroll.h"

#include <QColor>
#include <QString>
#include <QFrame>
#include <array>
#include <cstdint>
#include <vector>

class QImage;
class QLabel;

namespace app {

class ScorePicture;

// The score picture behind its viewport: Picture1 (the viewport), Picture2 (the picture in a
// one-pixel flat border, engraved for the window's pixel density) and the 15 red phrase markers
// Label11 on the picture. Geometry is in window pixels at every density. After a practice run the
// picture carries a mark at each note the learner got wrong, under the phrase markers.
class ScoreView {
public:
    explicit ScoreView(QWidget* window);

    QFrame* picture1() const { return picture1_; }
    QLabel* picture2() const;
    // The engraving Picture2 shows, for the window's pixel density: its ratio says which.
    const QImage& shownPicture() const;
    QWidget* label11(int index) const { return label11_.at(static_cast<std::size_t>(index)); }

    // Picture2's top edge in twips below the top of the viewport's inner area, exactly as set.
    lesson::ScrollOffset scrollOffset() const { return offset_; }

    void scrollToPosition(lesson::PerformancePosition pos);
    void advanceScroll(lesson::PerformancePosition playPos);
    void showPhraseMarkers(std::int16_t a, std::int16_t b);
    void hideAllMarkers();

    // Replaces the marks shown. A mistake at a position that strikes no note has no mark.
    void showMistakes(const std::vector<lesson::Mistake>& mistakes);
    void clearMistakes();

    // Once the session has a pass played to its end: a badge by each phrase's first marker, above
    // its top, painted over the picture like the marks; untried, tried, or clean with the best
    // clean tempo. The same in words is the score's accessible description.
    void showRecord(const lesson::SessionRecord& record);
    // Where phrase `phrase` (1 to 11)'s badge stands, in window pixels from the picture's
    // top-left corner inside its border.
    static QRectF badgeArea(int phrase, const lesson::Badge& badge);
    static QString badgeCaption(const lesson::Badge& badge);

    // Each kind has its own shape too, so that the marks are told apart without colour: a ring
    // round a missed note, a cross on it for a wrong key, a wedge pointing up above it for an
    // early strike and down below it for a late one.
    static QColor mistakeColour(lesson::MistakeKind kind);
    // A mark's words, its tooltip and part of the score's accessible description: "E5 早120毫秒，算漏音".
    static QString mistakeText(const lesson::Mistake& mistake);

private:
    void setOffset(lesson::ScrollOffset offset);
    // The score's accessible description: the session's record, then the last run's mistakes.
    void describe();

    QFrame* picture1_;
    QWidget* viewportArea_; // Picture1's inner area: positions are measured from it, and it clips
    ScorePicture* picture2_;
    std::array<QWidget*, lesson::kMarkerCount> label11_{};
    lesson::ScrollOffset offset_ = 0;
    QString recordSaid_;
    QString mistakesSaid_;
};

} // namespace app
