/*
 * Reads the selected text as runs of uniform formatting. The question runs on the worker thread:
 * it finds the focused selection, walks each range with a cursor that grows by one format unit at
 * a time, and turns each non-empty piece into a run with size, weight, italics and heading level.
 * One Walk is shared by the ranges of a question, so the run cap and the deadline hold for the
 * whole selection, not for each range. Reaching either ends the walk with the runs gathered so
 * far, as a success.
 */
#include "platform/windows/uia_format_source.h"

#include <cmath>

namespace nelta {
namespace {

using Clock = std::chrono::steady_clock;
using uia::TextPatternRangeEndpoint_End;
using uia::TextPatternRangeEndpoint_Start;

// The walk stops itself at the budget; its last call into the application may still be running
// then, so the answer is awaited a little longer before it is given up.
constexpr std::chrono::milliseconds kAnswerMargin{200};

// Absent both when the call fails and when the answer is no plain number, as for a range with
// mixed values. The VARIANT is cleared on either path, because an answer may hold a reference or a
// string.
std::optional<double> attribute(IUIAutomationTextRange& range, int id) {
    VARIANT value;
    ::VariantInit(&value);
    std::optional<double> out;
    if (SUCCEEDED(range.GetAttributeValue(id, &value))) out = uia_attribute_number(value);
    ::VariantClear(&value);
    return out;
}

StyledRun read_run(IUIAutomationTextRange& range, std::string text) {
    return uia_styled_run(std::move(text), attribute(range, uia::kFontSizeAttributeId),
                          attribute(range, uia::kFontWeightAttributeId),
                          attribute(range, uia::kIsItalicAttributeId),
                          attribute(range, uia::kStyleIdAttributeId));
}

// Counts bytes from the end, so "Title\r\n" gives 2 and "\n" alone gives 1, its whole length.
size_t trailing_line_breaks(const std::string& text) {
    size_t count = 0;
    while (count < text.size() &&
           (text[text.size() - 1 - count] == '\n' || text[text.size() - 1 - count] == '\r')) {
        ++count;
    }
    return count;
}

// A piece's run. A paragraph mark often has a size of its own, which makes the piece's size
// "mixed": then the attributes come from the text before the trailing line breaks.
StyledRun piece_run(IUIAutomationTextRange& cursor, std::string text) {
    const size_t breaks = trailing_line_breaks(text);
    // Text made of line breaks only keeps its own attributes, as nothing would be left before
    // them. A size that can be read means the piece is not mixed, and no clone is needed.
    if (breaks > 0 && breaks < text.size() && !attribute(cursor, uia::kFontSizeAttributeId)) {
        ComPtr<IUIAutomationTextRange> before;
        int moved = 0;
        if (SUCCEEDED(cursor.Clone(before.put())) && before &&
            SUCCEEDED(before->MoveEndpointByUnit(TextPatternRangeEndpoint_End,
                                                 uia::TextUnit_Character,
                                                 -static_cast<int>(breaks), &moved))) {
            // Only the attributes come from the shortened clone; the run keeps the full text with
            // its line breaks.
            return read_run(*before.get(), std::move(text));
        }
    }
    return read_run(cursor, std::move(text));
}

// Progress of one question across its ranges: total counts runs from all of them, and stopped
// tells the caller not to begin another range.
struct Walk {
    Clock::time_point deadline;
    size_t max_runs = 0;
    size_t total = 0;
    bool stopped = false;
};

// The runs of one range, format unit by format unit, until its end, the budget or the cap.
std::vector<StyledRun> range_runs(IUIAutomationTextRange& range, Walk& walk) {
    std::vector<StyledRun> runs;
    ComPtr<IUIAutomationTextRange> cursor;
    // The cursor starts as an empty range at the selection's start: its end is pulled back to its
    // own start, and the loop then pushes the end forward.
    if (FAILED(range.Clone(cursor.put())) || !cursor ||
        FAILED(cursor->MoveEndpointByRange(TextPatternRangeEndpoint_End, cursor.get(),
                                           TextPatternRangeEndpoint_Start))) {
        return runs;
    }
    for (;;) {
        // Checked before each piece, so a single slow call can overrun the deadline but no further
        // piece is begun after it.
        if (walk.total >= walk.max_runs || Clock::now() >= walk.deadline) {
            walk.stopped = true;
            return runs;
        }
        int moved = 0;
        if (FAILED(cursor->MoveEndpointByUnit(TextPatternRangeEndpoint_End, uia::TextUnit_Format,
                                              1, &moved))) {
            // A failed move counts as no movement, which ends the loop below after the current
            // piece has been read.
            moved = 0;
        }
        int order = 0;
        bool reached = true;  // a cursor that cannot be placed against the end ends the walk
        if (SUCCEEDED(cursor->CompareEndpoints(TextPatternRangeEndpoint_End, &range,
                                               TextPatternRangeEndpoint_End, &order))) {
            // Zero means the ends coincide, a positive order that the cursor has gone past the
            // selection.
            reached = order >= 0;
        }
        // A format unit can reach beyond the selection. If it covers characters 0 to 20 and the
        // selection ends at 12, the end is cut back to 12 so that unselected text stays out.
        if (reached) {
            (void)cursor->MoveEndpointByRange(TextPatternRangeEndpoint_End, &range,
                                              TextPatternRangeEndpoint_End);
        }
        // An unreadable or empty piece adds no run and does not count towards the cap, but the
        // walk goes on.
        if (auto text = uia_range_text(*cursor.get()); text && !text->empty()) {
            runs.push_back(piece_run(*cursor.get(), std::move(*text)));
            ++walk.total;
        }
        // Tested after the piece was read, so the last one is kept. Without the check for no
        // movement, a cursor stuck at the document's end would loop until the deadline.
        if (moved == 0 || reached) return runs;
        // The start catches up with the end, leaving an empty cursor from which the next piece
        // grows.
        if (FAILED(cursor->MoveEndpointByRange(TextPatternRangeEndpoint_Start, cursor.get(),
                                               TextPatternRangeEndpoint_End))) {
            return runs;
        }
    }
}

}  // namespace

// The type tag decides which union member may be read. VARIANT_TRUE is -1, so booleans are mapped
// to 1 rather than passed on as they are.
std::optional<double> uia_attribute_number(const VARIANT& value) {
    switch (value.vt) {
        case VT_I2: return value.iVal;
        case VT_I4: return value.lVal;
        case VT_R4: return value.fltVal;
        case VT_R8: return value.dblVal;
        case VT_BOOL: return value.boolVal != VARIANT_FALSE ? 1.0 : 0.0;
        default: return std::nullopt;
    }
}

StyledRun uia_styled_run(std::string text, std::optional<double> size, std::optional<double> weight,
                         std::optional<double> italic, std::optional<double> style_id) {
    StyledRun run;
    run.text = std::move(text);
    // A missing, non-finite or non-positive size leaves the run's default in place.
    if (size && std::isfinite(*size) && *size > 0) run.size = static_cast<float>(*size);
    // Weights run from 100 to 900 with 700 as bold; starting at 600 counts semibold as bold too.
    run.bold = weight && *weight >= 600;
    run.italic = italic && *italic != 0;
    if (style_id) {
        const int style = static_cast<int>(*style_id);
        if (style >= uia::kStyleIdHeading1 && style <= uia::kStyleIdHeading9) {
            // Style ids of headings are consecutive, so 70003 becomes 70003 - 70001 + 1 = level 3.
            run.heading = static_cast<uint8_t>(style - uia::kStyleIdHeading1 + 1);
        } else if (style == uia::kStyleIdTitle) {
            // A title ranks as a top-level heading.
            run.heading = 1;
        }
    }
    return run;
}

// The asker waits for the budget plus the margin, so a walk that stops itself at the budget can
// still deliver its partial result.
Result<StyledSelection> UiaFormatSource::styled_selection(size_t max_ranges, size_t max_runs,
                                                          std::chrono::milliseconds budget) {
    return worker_.ask<StyledSelection>(
        [max_ranges, max_runs, budget](IUIAutomation& automation) -> Result<StyledSelection> {
            // The deadline is taken when the question starts on the worker, and finding the
            // focused selection already uses up part of it.
            Walk walk{Clock::now() + budget, max_runs};
            auto focused = uia_focused_selection(automation);
            if (!focused) return fail(focused.error());
            StyledSelection out;
            out.process_id = focused->process_id;
            for (int i = 0; i < focused->count && out.ranges.size() < max_ranges; ++i) {
                ComPtr<IUIAutomationTextRange> range;
                // A range that cannot be fetched is skipped and does not count towards max_ranges.
                if (FAILED(focused->ranges->GetElement(i, range.put())) || !range) continue;
                out.ranges.push_back(range_runs(*range.get(), walk));
                if (walk.stopped) break;
            }
            return out;
        },
        budget + kAnswerMargin);
}

}  // namespace nelta
