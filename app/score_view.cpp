#include "app/score_view.h"

#include "app/keyboard.h"
#include "app/note_places.h"
#include "lesson/phrases.h"
#include "lesson/twips.h"

#include <QEvent>
#include <QHelpEvent>
#include <QToolTip>
#include <QLabel>
#include <QPainter>
#include <QImage>
#include <QFontMetricsF>

#include <cmath>
#include <utility>

namespace app {

using lesson::kTwipsPerPixel;
using lesson::MistakeKind;

namespace {

// A mistake at its note's place, in pixels from the picture's top-left corner.
struct MistakeMark {
    QPointF at;
    MistakeKind kind;
    QString said; // its tooltip: the note, the fault and by how much
};

// In window pixels: about a note head (6.9 x 5) and a little more. The ring stays clear of the
// head inside it, the cross inside the ring and the wedges outside it, so that every kind at one
// note stays in sight. The wedges stand above and below the head, no wider than it: at sixteenth
// spacing the heads are some 12 px apart, and a wedge at the side would reach the next one.
constexpr double kMarkStroke = 1.5;
constexpr double kRingRadius = 5;
constexpr double kCrossReach = 2.5;
constexpr double kWedgeNear = 7;
constexpr double kWedgeFar = 12;
constexpr double kWedgeHalfWidth = 3.5;
// A note let go early: a short line after the head, as if its sound stopped there.
constexpr double kCutNear = 4.5;
constexpr double kCutFar = 8.5;

void drawMark(QPainter& painter, const MistakeMark& mark)
{
    const QColor colour = ScoreView::mistakeColour(mark.kind);
    const QPointF c = mark.at;
    switch (mark.kind) {
    case MistakeKind::Missed:
        painter.setPen(QPen(colour, kMarkStroke));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(c, kRingRadius, kRingRadius);
        break;
    case MistakeKind::WrongKey:
        painter.setPen(QPen(colour, kMarkStroke, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(c + QPointF(-kCrossReach, -kCrossReach), c + QPointF(kCrossReach, kCrossReach));
        painter.drawLine(c + QPointF(-kCrossReach, kCrossReach), c + QPointF(kCrossReach, -kCrossReach));
        break;
    case MistakeKind::Early:
    case MistakeKind::Late: {
        // Early points up, above the head; late points down, below it.
        const double side = mark.kind == MistakeKind::Early ? -1 : 1;
        const QPointF wedge[3] = {c + QPointF(0, side * kWedgeFar),
                                  c + QPointF(-kWedgeHalfWidth, side * kWedgeNear),
                                  c + QPointF(kWedgeHalfWidth, side * kWedgeNear)};
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawPolygon(wedge, 3);
        break;
    }
    case MistakeKind::CutShort:
        painter.setPen(QPen(colour, kMarkStroke, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(c + QPointF(kCutNear, 0), c + QPointF(kCutFar, 0));
        break;
    }
}

struct BadgeMark {
    QRectF area;
    QString caption;
    QColor colour;
};

QFont badgeFont()
{
    QFont font;
    font.setPointSizeF(7);
    return font;
}

QColor badgeColour(lesson::Badge::State state)
{
    switch (state) {
    case lesson::Badge::State::Untried:
        return {150, 150, 150};
    case lesson::Badge::State::Tried:
        return {200, 110, 0};
    case lesson::Badge::State::Clean:
        return {0, 140, 60};
    }
    return {};
}

void drawBadge(QPainter& painter, const BadgeMark& badge)
{
    painter.setPen(QPen(badge.colour, 1));
    painter.setBrush(QColor(255, 255, 255, 230));
    painter.drawRoundedRect(badge.area.adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
    painter.setFont(badgeFont());
    painter.drawText(badge.area, Qt::AlignCenter, badge.caption);
}

} // namespace

// The score picture in its border, drawn for its window's pixel density. At a device pixel ratio
// of 1 the picture engraved for it is shown pixel for pixel; above 1 either picture is resampled,
// and the double-size engraving shrunk stays sharper than the small one enlarged (fewer grey
// pixels along the lines at 125 %, 150 % and 200 %), so it is shown from there on. The mistake
// marks are painted over it, so that they scroll with it, take no input of their own and stay
// under the phrase markers, its children.
class ScorePicture final : public QLabel {
public:
    explicit ScorePicture(QWidget* parent) : QLabel(parent) { choosePicture(); }

    void setBadges(std::vector<BadgeMark> badges)
    {
        badges_ = std::move(badges);
        update();
    }

    void setMarks(std::vector<MistakeMark> marks)
    {
        if (marks.empty() && marks_.empty())
            return;
        marks_ = std::move(marks);
        update();
    }

protected:
    bool event(QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:                 // without a window, the ratio was the largest screen's
        case QEvent::ScreenChangeInternal: // the window moved to another screen
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
        case QEvent::DevicePixelRatioChange: // its screen's ratio changed
#endif
            choosePicture();
            break;
        case QEvent::ToolTip: {
            // The mark under the pointer says what went wrong there, and by how much.
            auto* help = static_cast<QHelpEvent*>(event);
            const QPointF at = QPointF(help->pos()) - contentsRect().topLeft();
            const MistakeMark* nearest = nullptr;
            for (const MistakeMark& mark : marks_)
                if (QLineF(mark.at, at).length() <= kWedgeFar
                    && (nearest == nullptr || QLineF(mark.at, at).length() < QLineF(nearest->at, at).length()))
                    nearest = &mark;
            if (nearest != nullptr)
                QToolTip::showText(help->globalPos(), nearest->said, this);
            else
                QToolTip::hideText();
            return true;
        }
        default:
            break;
        }
        return QLabel::event(event);
    }

    void paintEvent(QPaintEvent* event) override
    {
        QLabel::paintEvent(event);
        QPainter painter(this);
        // Note places are measured from the picture, inside its border.
        painter.translate(contentsRect().topLeft());
        painter.drawImage(QPoint(0, 0), picture_);
        if (marks_.empty() && badges_.empty())
            return;
        painter.setRenderHint(QPainter::Antialiasing);
        for (const MistakeMark& mark : marks_)
            drawMark(painter, mark);
        for (const BadgeMark& badge : badges_)
            drawBadge(painter, badge);
    }

private:
    void choosePicture()
    {
        const int density = devicePixelRatio() > 1 ? 2 : 1;
        if (density == density_)
            return;
        density_ = density;
        // The engraving is grey: kept as it is decoded, a byte a pixel, it takes a quarter of the
        // memory a pixmap would, and the drawing turns it grey for grey.
        picture_ = QImage(density == 2 ? QStringLiteral(":/score@2x.jpg") : QStringLiteral(":/score.jpg"));
        // Qt reads the ratio from the "@2x" in the name unless told not to; the layout needs it.
        picture_.setDevicePixelRatio(density);
        update();
    }

public:
    const QImage& picture() const { return picture_; }

private:
    int density_ = 0;
    QImage picture_;
    std::vector<MistakeMark> marks_;
    std::vector<BadgeMark> badges_;
};

ScoreView::ScoreView(QWidget* window)
    : picture1_(new QFrame(window)),
      viewportArea_(new QWidget(picture1_)),
      picture2_(new ScorePicture(viewportArea_))
{
    picture1_->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
    picture1_->setGeometry(192, 8, 657, 377);
    picture1_->setFocusPolicy(Qt::TabFocus);
    picture1_->setAccessibleName(QStringLiteral("乐谱"));
    viewportArea_->setGeometry(picture1_->contentsRect());

    picture2_->setFrameStyle(QFrame::Box | QFrame::Plain);
    picture2_->setLineWidth(1);
    picture2_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    picture2_->setBackgroundRole(QPalette::Base);
    picture2_->setAutoFillBackground(true);
    picture2_->setGeometry(48, 0, 602, 1298);
    picture2_->setFocusPolicy(Qt::TabFocus);
    picture2_->setAccessibleName(QStringLiteral("乐谱图"));

    for (int i = 0; i < lesson::kMarkerCount; ++i) {
        const lesson::MarkerPlace place = lesson::markerPlaces.at(static_cast<std::size_t>(i));
        auto* marker = new QWidget(picture2_);
        // Marker places are measured from the picture's inner area, inside its border.
        marker->setGeometry(1 + place.left / kTwipsPerPixel, 1 + place.top / kTwipsPerPixel,
                            lesson::kMarkerWidth / kTwipsPerPixel, lesson::kMarkerHeight / kTwipsPerPixel);
        QPalette palette = marker->palette();
        palette.setColor(QPalette::Window, Qt::red);
        marker->setPalette(palette);
        // A plain child takes its parent's role, the picture's white Base, unless told otherwise.
        marker->setBackgroundRole(QPalette::Window);
        marker->setAutoFillBackground(true);
        marker->setAccessibleName(QStringLiteral("分句标记%1").arg(i));
        marker->hide();
        label11_[static_cast<std::size_t>(i)] = marker;
    }
}

QLabel* ScoreView::picture2() const
{
    return picture2_;
}

const QImage& ScoreView::shownPicture() const
{
    return picture2_->picture();
}

void ScoreView::setOffset(lesson::ScrollOffset offset)
{
    offset_ = offset;
    picture2_->move(picture2_->x(), lesson::wholePixelsOf(offset));
}

void ScoreView::scrollToPosition(lesson::PerformancePosition pos)
{
    setOffset(lesson::scrollOffsetFor(pos));
}

void ScoreView::advanceScroll(lesson::PerformancePosition playPos)
{
    const lesson::ScrollOffset moved = lesson::advancedScrollOffset(offset_, playPos);
    if (moved != offset_)
        setOffset(moved);
}

void ScoreView::showPhraseMarkers(std::int16_t a, std::int16_t b)
{
    hideAllMarkers();
    label11(a)->show();
    label11(b)->show();
}

void ScoreView::hideAllMarkers()
{
    for (QWidget* marker : label11_)
        marker->hide();
}

QString ScoreView::mistakeText(const lesson::Mistake& mistake)
{
    const QString note = noteName(lesson::eventAt(mistake.position).key);
    switch (mistake.kind) {
    case MistakeKind::Missed:
        return QStringLiteral("%1 漏音").arg(note);
    case MistakeKind::WrongKey:
        return QStringLiteral("%1 处弹错键").arg(note);
    case MistakeKind::Early:
    case MistakeKind::Late: {
        const QString text = QStringLiteral("%1 %2%3毫秒")
                                 .arg(note, mistake.kind == MistakeKind::Early ? QStringLiteral("早") : QStringLiteral("晚"))
                                 .arg(std::abs(mistake.offset));
        return mistake.missed ? text + QStringLiteral("，算漏音") : text;
    }
    case MistakeKind::CutShort:
        return QStringLiteral("%1 断音").arg(note);
    }
    return note;
}

void ScoreView::showMistakes(const std::vector<lesson::Mistake>& mistakes)
{
    std::vector<MistakeMark> marks;
    QStringList said;
    for (const lesson::Mistake& mistake : mistakes) {
        if (const auto place = notePlaceOf(mistake.position)) {
            marks.push_back({QPointF(lesson::pixelsOf(place->x), lesson::pixelsOf(place->y)), mistake.kind, mistakeText(mistake)});
            said << marks.back().said;
        }
    }
    picture2_->setMarks(std::move(marks));
    // In the score's words for a screen reader too, the first of them where a run went badly.
    constexpr qsizetype kSaidAtMost = 20;
    if (said.size() > kSaidAtMost) {
        const qsizetype more = said.size() - kSaidAtMost;
        said = said.mid(0, kSaidAtMost) << QStringLiteral("另有%1处").arg(more);
    }
    mistakesSaid_ = said.isEmpty() ? QString() : QStringLiteral("错处：") + said.join(QStringLiteral("；"));
    describe();
}

void ScoreView::clearMistakes()
{
    picture2_->setMarks({});
    mistakesSaid_.clear();
    describe();
}

void ScoreView::describe()
{
    QStringList parts;
    for (const QString& part : {recordSaid_, mistakesSaid_})
        if (!part.isEmpty())
            parts << part;
    const QString description = parts.join(QStringLiteral("。"));
    if (picture1_->accessibleDescription() == description)
        return;
    picture1_->setAccessibleDescription(description);
    picture2_->setAccessibleDescription(description);
}

QString ScoreView::badgeCaption(const lesson::Badge& badge)
{
    switch (badge.state) {
    case lesson::Badge::State::Untried:
        return QStringLiteral("未练");
    case lesson::Badge::State::Tried:
        return QStringLiteral("练过");
    case lesson::Badge::State::Clean:
        break;
    }
    return badge.bestTempo ? QStringLiteral("✓%1").arg(*badge.bestTempo) : QStringLiteral("✓");
}

QRectF ScoreView::badgeArea(int phrase, const lesson::Badge& badge)
{
    // Above the top of the phrase's first marker, from just right of it: the space between two
    // systems, where no note head of this score stands.
    constexpr double kHeight = 12;
    constexpr double kPadding = 3;
    const lesson::MarkerPlace marker = lesson::markerPlaces.at(
        static_cast<std::size_t>(lesson::phraseTable.at(static_cast<std::size_t>(phrase - 1)).firstMarker));
    const double width = QFontMetricsF(badgeFont()).horizontalAdvance(badgeCaption(badge)) + 2 * kPadding;
    return {lesson::pixelsOf(marker.left) + 2, lesson::pixelsOf(marker.top) - kHeight - 1, std::ceil(width), kHeight};
}

void ScoreView::showRecord(const lesson::SessionRecord& record)
{
    std::vector<BadgeMark> badges;
    QStringList said;
    for (int phrase = 1; phrase <= lesson::kWholePieceRecord; ++phrase) {
        const lesson::Badge badge = lesson::badgeOf(record.at(static_cast<std::size_t>(phrase - 1)));
        badges.push_back({badgeArea(phrase, badge), badgeCaption(badge), badgeColour(badge.state)});
        said << QString::fromStdString(lesson::badgeText(phrase, badge));
    }
    said << QString::fromStdString(lesson::badgeText(lesson::kWholePieceRecord + 1, lesson::badgeOf(record.back())));
    picture2_->setBadges(std::move(badges));
    recordSaid_ = said.join(QStringLiteral("；"));
    describe();
}

QColor ScoreView::mistakeColour(MistakeKind kind)
{
    switch (kind) {
    case MistakeKind::Missed:
        return {230, 110, 0};
    case MistakeKind::WrongKey:
        return {180, 0, 180};
    case MistakeKind::Early:
        return {0, 100, 230};
    case MistakeKind::Late:
        return {0, 150, 70};
    case MistakeKind::CutShort:
        return {0, 160, 170};
    }
    return {};
}

} // namespace app
