/*
 * Judges strokes in time against the notes expected of the learner, keeping a tally of hits,
 * offsets and mistakes. Each expected note carries flags for being judged, hit, released and
 * claimed by a stroke outside its window. The caller registers notes with expect and moves their
 * times with retime. Before each strike it calls closeWindows just before the stroke's time.
 * judgePerformance replays a recorded performance in that same order and then closes the remaining
 * windows.
 */
#include "judge.h"

#include "timing.h"

#include <cmath>
#include <cstdlib>

namespace lesson {

std::int32_t Tally::meanOffset() const
{
    // An empty list gives 0 rather than dividing by zero.
    if (offsets.empty())
        return 0;
    double sum = 0;
    for (const std::int32_t offset : offsets)
        sum += offset;
    // lround rounds halves away from zero, so a mean of 3.5 gives 4 and -3.5 gives -4.
    return static_cast<std::int32_t>(std::lround(sum / static_cast<double>(offsets.size())));
}

std::int32_t Tally::offset95() const
{
    if (offsets.empty())
        return 0;
    std::vector<std::int32_t> distances;
    distances.reserve(offsets.size());
    for (const std::int32_t offset : offsets)
        distances.push_back(std::abs(offset));
    std::sort(distances.begin(), distances.end());
    // The nearest rank: the smallest distance that 95 % of the hits do not exceed.
    const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(distances.size())));
    return distances[std::max<std::size_t>(rank, 1) - 1];
}

void Judge::expect(const DueNote& note)
{
    expected_.push_back({note});
}

void Judge::retime(PerformancePosition pos, std::uint32_t due, Window window, std::int32_t length)
{
    for (Expected& e : expected_)
        if (e.note.position == pos && !e.struck) {
            e.note.due = due;
            e.note.window = window;
            e.note.length = length;
        }
}

bool Judge::release(KeyIndex k, std::uint32_t at, bool pedalDown)
{
    // The key's latest hit still held: one keyboard cannot strike a key again before letting it go.
    Expected* held = nullptr;
    for (Expected& e : expected_)
        if (e.hit && !e.released && e.note.key == k && (held == nullptr || since(held->note.due, e.note.due) > 0))
            held = &e;
    if (held == nullptr)
        return false;
    held->released = true;
    // The note is marked released even when the pedal is down or the score never lets the key go,
    // so it cannot be judged again.
    if (pedalDown || held->note.length <= 0)
        return false;
    // The allowance scales with the note's length but never exceeds kCutShortMs.
    const std::int32_t allowance = std::min(kCutShortMs, held->note.length / kCutShortDivisor);
    const std::uint32_t end = held->note.due + static_cast<std::uint32_t>(held->note.length);
    // since(at, end) is how long before the written end the key was let go; a release after the
    // end gives a negative value and passes.
    if (since(at, end) <= allowance)
        return false;
    ++tally_.cutShort;
    tally_.mistakes.push_back({held->note.position, MistakeKind::CutShort});
    return true;
}

std::optional<Hit> Judge::strike(KeyIndex k, std::uint32_t at)
{
    Expected* best = nullptr;
    for (Expected& e : expected_) {
        if (e.struck || e.note.key != k)
            continue;
        const std::int32_t offset = since(e.note.due, at);
        // The window is not symmetric: early and late bounds are checked separately.
        if (offset < -e.note.window.early || offset > e.note.window.late)
            continue;
        // The nearest due time wins; on a tie, the note first in expected_ order is kept.
        if (best == nullptr || std::abs(offset) < std::abs(since(best->note.due, at)))
            best = &e;
    }
    if (best != nullptr) {
        best->struck = true;
        best->hit = true;
        const Hit hit{best->note.position, k, since(best->note.due, at)};
        ++tally_.hits;
        tally_.exact += hit.exact() ? 1 : 0;
        tally_.offsets.push_back(hit.offset);
        if (!hit.exact())
            tally_.mistakes.push_back({hit.position, hit.offset < 0 ? MistakeKind::Early : MistakeKind::Late, hit.offset});
        return hit;
    }
    // A stroke on an expected key outside every window is judged as early or late, not as a wrong
    // key.
    if (const std::optional<Hit> fault = strokeOutsideItsWindow(k, at))
        return fault;
    ++tally_.wrong;
    // Marked at the learner's note nearest in time in the key's own hand, where the learner will
    // look for it.
    const auto nearestInPitch = std::min_element(expected_.begin(), expected_.end(), [k](const Expected& a, const Expected& b) {
        return std::abs(a.note.key - k) < std::abs(b.note.key - k);
    });
    // With nothing expected, the wrong key is counted but marked nowhere.
    if (nearestInPitch == expected_.end())
        return std::nullopt;
    // The hand comes from the nearest pitch, then the nearest time within that hand. That hand
    // includes the pitch-nearest note, so nearest is never null.
    const Hand hand = eventAt(nearestInPitch->note.position).hand;
    const Expected* nearest = nullptr;
    for (const Expected& e : expected_)
        if (eventAt(e.note.position).hand == hand
            && (nearest == nullptr || std::abs(since(e.note.due, at)) < std::abs(since(nearest->note.due, at))))
            nearest = &e;
    tally_.mistakes.push_back({nearest->note.position, MistakeKind::WrongKey});
    return std::nullopt;
}

std::optional<Hit> Judge::strokeOutsideItsWindow(KeyIndex k, std::uint32_t at)
{
    // Judged notes count too, so a stroke long after its note can still find it.
    Expected* own = nullptr;
    for (Expected& e : expected_)
        if (e.note.key == k && (own == nullptr || std::abs(since(e.note.due, at)) < std::abs(since(own->note.due, at))))
            own = &e;
    // A note already struck, or already blamed on a stroke, leaves this one a wrong key: a repeat.
    if (own == nullptr || own->hit || own->claimed)
        return std::nullopt;
    // Claiming makes any further stray stroke on this note a wrong key.
    own->claimed = true;
    const std::int32_t offset = since(own->note.due, at);
    const MistakeKind kind = offset < 0 ? MistakeKind::Early : MistakeKind::Late;
    if (!own->struck) {
        // Before its window opened: the note is judged now, missed.
        own->struck = true;
        // The note's window had not yet opened: it is counted missed, and the mistake is stamped
        // with the early offset.
        ++tally_.missed;
        tally_.mistakes.push_back({own->note.position, kind, offset, true});
    } else {
        // After its window closed as missed: the miss is this late stroke's.
        for (Mistake& m : tally_.mistakes)
            if (m.position == own->note.position && m.kind == MistakeKind::Missed)
                m = {m.position, kind, offset, true};
    }
    // Returned with inWindow false, so the caller shows it as missed.
    return Hit{own->note.position, k, offset, false};
}

std::vector<DueNote> Judge::closeWindows(std::uint32_t now)
{
    std::vector<DueNote> missed;
    for (Expected& e : expected_) {
        // A note whose close lies after now stays open; a close exactly at now is closed.
        if (e.struck || since(closesAt(e.note), now) < 0)
            continue;
        // Struck or missed, it is judged: it leaves the open notes for good.
        e.struck = true;
        missed.push_back(e.note);
        ++tally_.missed;
        tally_.mistakes.push_back({e.note.position, MistakeKind::Missed});
    }
    return missed;
}

std::optional<std::uint32_t> Judge::nextClose() const
{
    std::optional<std::uint32_t> next;
    for (const Expected& e : expected_)
        if (!e.struck && (!next || since(closesAt(e.note), *next) > 0))
            next = closesAt(e.note);
    return next;
}

Tally judgePerformance(const std::vector<DueNote>& notes, const std::vector<LearnerStroke>& strokes)
{
    Judge judge;
    for (const DueNote& note : notes)
        judge.expect(note);
    for (const LearnerStroke& stroke : strokes) {
        // Closing at one millisecond before the stroke first misses the windows that had already
        // closed, while a window closing at the stroke's own time stays open for it.
        judge.closeWindows(stroke.at - 1);
        judge.strike(stroke.key, stroke.at);
    }
    // Then the last window closes.
    while (const auto next = judge.nextClose())
        judge.closeWindows(*next);
    return judge.tally();
}

} // namespace lesson
