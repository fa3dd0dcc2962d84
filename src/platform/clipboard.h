// The system clipboard (copy and paste) and the primary selection, as the simulated copy needs
// them: read, detect a change, write the marker, and put the user's content back afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/result.h"

namespace nelta {

// What a capture saves and restores. Only text or one image survive a capture; richer formats are
// not kept, since the user's clipboard is rebuilt from what is saved here.
struct ClipboardContent {
    enum class Kind { Empty, Text, Image };
    Kind kind = Kind::Empty;
    std::string text;          // with Kind::Text
    std::vector<uint8_t> png;  // with Kind::Image: the image as PNG bytes

    bool operator==(const ClipboardContent&) const = default;
};

// Reads take a time-out because the content lives in another application, which may be slow or
// hung; writes complete locally (we become the owner and serve our content while the program runs).
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text as UTF-8 (ending at the first NUL), possibly empty; fails when it holds
    // no text, its owner does not answer within timeout, or the clipboard is occupied.
    virtual Result<std::string> text(std::chrono::milliseconds timeout) = 0;
    // The clipboard's image as PNG bytes; fails when it holds none or cannot be read in time.
    virtual Result<std::vector<uint8_t>> image_png(std::chrono::milliseconds timeout) = 0;
    // The files the clipboard holds (local paths, in order; may be empty); fails when it holds no
    // file list or it cannot be read in time.
    virtual Result<std::vector<std::string>> files(std::chrono::milliseconds timeout) = 0;
    // The primary selection's text (what is selected now, no copy needed: how a terminal's
    // selection is read without sending it a keystroke); fails when there is none or no answer.
    virtual Result<std::string> primary_text(std::chrono::milliseconds timeout) = 0;

    // A counter that changes whenever the clipboard's content changes, our own writes included
    // (those may count only shortly after the write returns, so callers must also recognise their
    // own content); 0 when changes cannot be tracked.
    virtual uint64_t change_count() = 0;

    // Text if the clipboard holds any, else its image, else Empty; never fails: content that
    // cannot be read in time counts as Empty.
    virtual ClipboardContent save(std::chrono::milliseconds timeout) = 0;
    // Replaces the whole content with saved content (text as text, an image as an image, Empty
    // clears); fails with the reason when the clipboard cannot be taken.
    virtual Status restore(const ClipboardContent& content) = 0;
    // Replaces the whole content with text; fails with the reason when the clipboard cannot be taken.
    virtual Status set_text(const std::string& text) = 0;
    // Empties the clipboard; fails with the reason when it cannot be taken.
    virtual Status clear() = 0;
};

}  // namespace nelta
