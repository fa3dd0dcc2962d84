// The system clipboard (copy and paste) and the primary selection, as the simulated copy needs
// them: read, detect a change, write the marker, and put the user's content back afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace nelta {

// One format of the clipboard as its owner offered it: the format's name (on X the target, such as
// "text/html" or an application's own), the name of the type its data was announced as, and the
// data untouched.
struct ClipboardFormat {
    std::string name;
    std::string type;
    std::string data;

    bool operator==(const ClipboardFormat&) const = default;
};

// The most a save keeps of all formats together. Above it only the text, else the image, is kept:
// the saved copy lives in our memory for as long as a read takes.
inline constexpr size_t kClipboardSaveLimit = size_t{64} << 20;

// What a capture saves and restores: every format the user had, so rich text, HTML and other
// applications' own formats come back with the text. kind/text/png sum it up for callers that only
// need the text or the image; `formats` is the whole set, empty when it could not be kept (over
// kClipboardSaveLimit, or the owner would not list its formats).
struct ClipboardContent {
    enum class Kind { Empty, Text, Image };
    Kind kind = Kind::Empty;
    std::string text;          // with Kind::Text
    std::vector<uint8_t> png;  // with Kind::Image: the image as PNG bytes
    std::vector<ClipboardFormat> formats;

    bool operator==(const ClipboardContent&) const = default;
};

// Reads take a time-out because the content lives in another application, which may be slow or
// hung; writes complete locally (we become the owner and serve our content while the program
// runs). The change count includes our own writes, possibly only shortly after a write returns, so
// a caller waiting for someone else's copy must also recognise its own content. The primary
// selection is what is selected right now, no copy needed: a terminal's selection is read from it
// because a copy keystroke would interrupt the program running there.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The text as UTF-8 up to the first NUL, maybe empty; fails when none, occupied or no answer.
    virtual Result<std::string> text(std::chrono::milliseconds timeout) = 0;
    // The image as PNG bytes; fails when there is none, or it cannot be read in time.
    virtual Result<std::vector<uint8_t>> image_png(std::chrono::milliseconds timeout) = 0;
    // The copied files as local paths, in order; fails when there is no file list, or no answer.
    virtual Result<std::vector<std::string>> files(std::chrono::milliseconds timeout) = 0;
    // The primary selection's text; fails when nothing is selected, or no answer in time.
    virtual Result<std::string> primary_text(std::chrono::milliseconds timeout) = 0;
    // A counter that changes with every content change; 0 when changes cannot be tracked.
    virtual uint64_t change_count() = 0;
    // Every format within kClipboardSaveLimit (one that cannot be read in time is left out), with
    // the text if any, else the image, summed up; over the limit only that text or image. Never
    // fails (unreadable content counts as Empty).
    virtual ClipboardContent save(std::chrono::milliseconds timeout) = 0;
    // Replaces all content with saved content: all its formats when it has them, else its text or
    // image (Empty without formats clears); fails with the reason when refused.
    virtual Status restore(const ClipboardContent& content) = 0;
    // Replaces all content with text; fails with the reason when the clipboard cannot be taken.
    virtual Status set_text(const std::string& text) = 0;
    // Empties the clipboard; fails with the reason when it cannot be taken.
    virtual Status clear() = 0;
};

}  // namespace nelta
