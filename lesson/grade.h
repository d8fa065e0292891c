#pragma once

#include "judge.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lesson {

// How a practice run goes, for the label beside the practice boxes: while it plays and at its end.
struct Grade {
    enum class Practice : std::uint8_t { WaitForMe, InTime };

    Practice practice = Practice::WaitForMe;
    int pass = 0;          // the loop's pass, counted from 1; 0 when not looping
    bool finished = false; // the run or the pass has ended: this is its grade

    // Wait for me.
    int wrongKeys = 0;
    std::uint32_t milliseconds = 0; // time taken so far
    int hesitations = 0;            // holds longer than their moment's own time and a reaction

    // In time.
    int hits = 0;
    int notes = 0; // struck or missed so far
    int missed = 0;
    std::int32_t meanOffset = 0; // ms, negative when early
    std::int32_t offset95 = 0;   // 95 % of the hits were this close
    int cutShort = 0;            // hits let go well before their written ends

    // A clean pass of a loop at the speed the run began with or faster: the speed it came at.
    std::optional<std::int16_t> passedAt;

    // At the end of a pass: what to practise next, in a few words.
    std::string advice;
};

// The label's lines: "正确 H/N  错音 W" and "漏音 M  偏差 ±A毫秒" in time (with "断音 K" after it once a note was cut short), "错音 W  用时 S秒" and
// "犹豫 K" waiting; a loop adds "第n遍", and "过关 速度S" after a clean pass, S in beats a minute as
// the tempo beside the speed bar shows it.
// A finished pass's advice is the last line under a grade of two lines; a loop's grade has three,
// and a failed pass's advice joins its "第n遍" in its own words ("第2遍  再练一遍").
std::string gradeText(const Grade& grade);
// The same on one line, as a screen reader reads it, the advice always last: items two spaces apart.
std::string gradeLine(const Grade& grade);
// What the label's tooltip adds: how close 95 % of the hits came.
std::string gradeDetails(const Grade& grade);

} // namespace lesson
