#pragma once

#include "stage.h"

#include <string_view>

namespace lesson {

// The number a text begins with, by the leading-number rule (see phrase_selection.cpp).
double leadingNumber(std::string_view text);

// Text1_Change: the phrase field's change handler.
class PhraseSelection {
public:
    PhraseSelection(LessonState& state, Stage& stage) : state_(state), stage_(stage) {}

    void text1Change();

private:
    LessonState& state_;
    Stage& stage_;
};

} // namespace lesson
