/*
 * Reads the focused element's selection over AT-SPI and turns it into runs of uniformly formatted
 * text. One session use finds the element, its heading level and the selected offset ranges; the
 * walk then takes the session anew for each run, asking for the attributes at an offset, then the
 * text, then moving on to the run's end. Attribute tables are copied into string maps, from which
 * styled_run() derives size, weight and slant without any AT-SPI call. A single deadline, set at
 * entry, covers both phases.
 */
#include "platform/linux/atspi_format_source.h"

#include <algorithm>
#include <cstdlib>

#include "platform/linux/atspi_session.h"

namespace nelta {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kPangoScale = 1024.0;
// No document uses a font this large in points; values from here up are Pango units.
constexpr double kLargestPointSize = 1000.0;

// Reads the leading number and ignores what follows, so "12pt" gives 12, while "bold", an empty
// value or a missing key gives none.
std::optional<double> number(const std::map<std::string, std::string>& attributes,
                             const char* key) {
    const auto it = attributes.find(key);
    if (it == attributes.end() || it->second.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str()) return std::nullopt;
    return value;
}

// Copies keys and values, so the caller can release the table right afterwards; a null table gives
// an empty map.
std::map<std::string, std::string> to_map(GHashTable* table) {
    std::map<std::string, std::string> out;
    if (!table) return out;
    GHashTableIter iter;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        out[static_cast<const char*>(key)] = value ? static_cast<const char*>(value) : "";
    }
    return out;
}

// The heading level of a heading element ("level" attribute); 0 for everything else.
uint8_t heading_level(AtspiAccessible* element) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(element, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    if (role != ATSPI_ROLE_HEADING) return 0;
    GHashTable* table = atspi_accessible_get_attributes(element, &error);
    if (error) {
        g_error_free(error);
        return 0;
    }
    const auto attributes = to_map(table);
    if (table) g_hash_table_unref(table);
    const auto level = number(attributes, "level");
    // A heading without a usable level counts as level 1, and a level of 12 becomes 9. The limit
    // is applied before the cast so that the value fits the byte.
    if (!level || *level < 1) return 1;
    return static_cast<uint8_t>(std::min(*level, 9.0));
}

}  // namespace

StyledRun styled_run(std::string text, const std::map<std::string, std::string>& attributes,
                     uint8_t heading) {
    StyledRun run;
    run.text = std::move(text);
    run.heading = heading;
    if (auto size = number(attributes, "size"); size && *size > 0) {
        // A size of 11 is taken as points; 12288 is over the limit and becomes 12288 / 1024 = 12
        // points.
        run.size = static_cast<float>(*size >= kLargestPointSize ? *size / kPangoScale : *size);
    }
    if (const auto it = attributes.find("weight"); it != attributes.end()) {
        // Weights come as numbers or as names: "700" is bold by its value, while "bold" yields no
        // number and is matched by name.
        if (auto weight = number(attributes, "weight")) {
            run.bold = *weight >= 600;
        } else {
            run.bold = it->second == "bold" || it->second == "heavy" || it->second == "ultrabold";
        }
    }
    if (const auto it = attributes.find("style"); it != attributes.end()) {
        run.italic = it->second == "italic" || it->second == "oblique";
    }
    return run;
}

AtspiFormatSource::AtspiFormatSource(std::shared_ptr<atspi::Session> session)
    : session_(std::move(session)) {}

Result<StyledSelection> AtspiFormatSource::styled_selection(size_t max_ranges, size_t max_runs,
                                                            std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    StyledSelection out;
    std::vector<std::pair<int, int>> ranges;
    atspi::Ref<AtspiText> text;
    uint8_t heading = 0;
    {
        // The session is held only for this block; the text reference and the offsets are kept
        // outside it for the walk.
        auto use = session_->use(budget);
        if (!use) return fail(use.error());
        auto focus = (*use)->focused_element();
        if (!focus) return fail(focus.error());
        out.process_id = focus->process_id;
        text.reset(atspi_accessible_get_text_iface(focus->element.get()));
        if (!text) return fail("the focused element has no text");
        // Read once from the focused element and given to every run, so headings nested inside
        // that element are not told apart.
        heading = heading_level(focus->element.get());
        GError* error = nullptr;
        const int count = atspi_text_get_n_selections(text.get(), &error);
        if (error) {
            g_error_free(error);
            return fail("the selection cannot be read");
        }
        for (int i = 0; i < count && ranges.size() < max_ranges; ++i) {
            AtspiRange* range = atspi_text_get_selection(text.get(), i, &error);
            if (error) {
                g_error_free(error);
                // GLib calls need a null error on entry, so it is reset before the next range is
                // tried.
                error = nullptr;
                continue;
            }
            if (range) ranges.emplace_back(range->start_offset, range->end_offset);
            g_free(range);
        }
    }

    size_t total = 0;
    for (const auto& [start, end] : ranges) {
        std::vector<StyledRun> runs;
        int offset = start;
        bool stopped = false;
        while (offset < end) {
            // Checked before each run, and `total` counts across ranges. With max_runs 3 and
            // ranges of 2 and 4 runs, the result holds 2 and 1; the range cut short is still
            // added, and later ones are not started.
            if (total >= max_runs || Clock::now() >= deadline) {
                stopped = true;
                break;
            }
            // The session is taken per run so a selection request can slip in during a long walk.
            auto use = session_->use(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!use) return fail(use.error());
            GError* error = nullptr;
            gint run_start = 0, run_end = 0;
            // TRUE includes the default attributes, so formatting that the run merely inherits is
            // reported too.
            GHashTable* table = atspi_text_get_attribute_run(text.get(), offset, TRUE, &run_start,
                                                             &run_end, &error);
            if (error) {
                g_error_free(error);
                // Ends this range only: the runs collected so far are kept and the next range is
                // still walked.
                break;
            }
            const auto attributes = to_map(table);
            if (table) g_hash_table_unref(table);
            // A run can reach past the selection. For a selection of 5 to 12 and runs of 0 to 8
            // and 8 to 20, the pieces are 5 to 8 and 8 to 12.
            const int piece_end = std::min(end, run_end);
            // Without this check, a run that ends at or before the offset would repeat the same
            // request until the deadline.
            if (piece_end <= offset) break;  // no progress: the application's runs are broken
            gchar* piece = atspi_text_get_text(text.get(), offset, piece_end, &error);
            if (error) {
                g_error_free(error);
                break;
            }
            std::string piece_text = piece ? piece : "";
            g_free(piece);
            if (!piece_text.empty()) {
                runs.push_back(styled_run(std::move(piece_text), attributes, heading));
                ++total;
            }
            // Advances even when the piece was empty and gave no run, so the walk cannot stall on
            // it.
            offset = piece_end;
        }
        out.ranges.push_back(std::move(runs));
        if (stopped) break;
    }
    return out;
}

}  // namespace nelta
