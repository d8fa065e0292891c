/*
 * Builds the grade's text for the label, the screen reader and the tooltip. gradeLines gives each
 * line's items for the practice mode and adds a loop line while looping. join then flattens them
 * with a separator between lines and two spaces between items. gradeText fits the advice into the
 * three-line label; gradeLine simply appends it.
 */
#include "grade.h"

#include "metre.h"

#include <string>
#include <string_view>
#include <vector>

namespace lesson {

namespace {

std::string signedMs(std::int32_t ms)
{
    // Negative values keep the minus sign from to_string and zero gets no sign, so 12 becomes
    // "+12", -8 stays "-8" and 0 stays "0".
    return (ms > 0 ? "+" : "") + std::to_string(ms);
}

// Each line's items, in the order read.
std::vector<std::vector<std::string>> gradeLines(const Grade& g)
{
    std::vector<std::vector<std::string>> lines;
    if (g.practice == Grade::Practice::InTime) {
        lines.push_back({"正确 " + std::to_string(g.hits) + "/" + std::to_string(g.notes), "错音 " + std::to_string(g.wrongKeys)});
        lines.push_back({"漏音 " + std::to_string(g.missed), "偏差 " + signedMs(g.meanOffset) + "毫秒"});
        // Only once it happens: most passes never cut a note short, and their grade stays as short.
        if (g.cutShort > 0)
            lines.back().push_back("断音 " + std::to_string(g.cutShort));
    } else {
        // Integer division truncates, so 2999 ms shows as 2 seconds.
        lines.push_back({"错音 " + std::to_string(g.wrongKeys), "用时 " + std::to_string(g.milliseconds / 1000) + "秒"});
        lines.push_back({"犹豫 " + std::to_string(g.hesitations)});
    }
    // Pass 0 means no loop, and then there is no loop line.
    if (g.pass > 0) {
        std::vector<std::string> loop{"第" + std::to_string(g.pass) + "遍"};
        if (g.passedAt)
            loop.push_back("过关 速度" + std::to_string(beatsPerMinute(*g.passedAt)));
        lines.push_back(loop);
    }
    return lines;
}

std::string join(const std::vector<std::vector<std::string>>& lines, const char* betweenLines)
{
    std::string text;
    for (const auto& line : lines) {
        // The separator goes only between lines, never before the first.
        if (!text.empty())
            text += betweenLines;
        for (std::size_t i = 0; i < line.size(); ++i)
            text += (i == 0 ? "" : "  ") + line[i];
    }
    return text;
}

} // namespace

// The label shows three lines.
constexpr std::size_t kLabelLines = 3;

std::string gradeText(const Grade& grade)
{
    std::vector<std::vector<std::string>> lines = gradeLines(grade);
    if (!grade.advice.empty()) {
        // A grade without a loop line has two lines, so the advice becomes the third.
        if (lines.size() < kLabelLines) {
            lines.push_back({grade.advice});
        } else if (grade.pass > 0 && !grade.passedAt) {
            // A loop's grade fills the label: the step goes on the pass's line, in its own words.
            constexpr std::string_view next = "下一步：";
            const std::string_view advice = grade.advice;
            // Only the prefix is stripped. When passedAt is set, the advice is left out of the
            // label.
            lines.back().push_back(std::string(advice.starts_with(next) ? advice.substr(next.size()) : advice));
        }
    }
    return join(lines, "\n");
}

std::string gradeLine(const Grade& grade)
{
    std::vector<std::vector<std::string>> lines = gradeLines(grade);
    // One line has no line limit, so the advice is always appended.
    if (!grade.advice.empty())
        lines.push_back({grade.advice});
    return join(lines, "  ");
}

std::string gradeDetails(const Grade& grade)
{
    // Waiting, or in time with no hits yet, the result is empty.
    if (grade.practice != Grade::Practice::InTime || grade.hits == 0)
        return {};
    return "95% 的击键与拍点相差不超过 " + std::to_string(grade.offset95) + " 毫秒";
}

} // namespace lesson
