// libFuzzer target: any bytes typed into the phrase field. leadingNumber must neither crash nor
// hang nor hit undefined behaviour, and the field's handler must end in one of the twelve
// selections after at most one nested run of its own.

#include "fake_window.h"
#include "lesson/phrase_selection.h"
#include "lesson/phrases.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const double v = lesson::leadingNumber(text);
    if (std::isnan(v))
        std::abort();

    lesson::LessonState state{300, 400, 123};
    fake::Stage stage;
    lesson::PhraseSelection selection(state, stage);
    int runs = 0;
    stage.onFieldChange = [&] {
        if (++runs > 2)
            std::abort();
        selection.text1Change();
    };
    // The field now holds the bytes, and the window reports the change.
    stage.fieldText = text;
    stage.onFieldChange();

    int shown = 0;
    for (bool m : stage.markerShown)
        shown += m;
    const bool whole = state.phraseStart == 0 && state.phraseEnd == lesson::kLastPosition && shown == 0
        && stage.fieldText == "全曲";
    bool phrase = false;
    for (std::size_t n = 1; n <= lesson::phraseTable.size(); ++n) {
        const lesson::Phrase& p = lesson::phraseTable[n - 1];
        if (v == static_cast<double>(n))
            phrase = state.phraseStart == p.start && state.phraseEnd == p.end && shown == 2
                && stage.markerShown[static_cast<std::size_t>(p.firstMarker)]
                && stage.markerShown[static_cast<std::size_t>(p.secondMarker)] && stage.fieldText == text;
    }
    const bool placed = stage.scrollOffset == lesson::scrollOffsetFor(state.phraseStart);
    if (!(whole || phrase) || !placed || state.playPos != 123)
        std::abort();
    return 0;
}
