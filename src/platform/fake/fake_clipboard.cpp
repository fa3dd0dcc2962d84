/*
 * Plays a clipboard whose current content is one Formats value, changed either by a scripted copy
 * or by one of our own writes. Both raise the change count, but only our writes are recorded.
 * save() flattens the Formats value into a ClipboardContent and formats_written() turns one back,
 * so the two must agree on format names and on how paths are joined. One mutex guards all state.
 */
#include "platform/fake/fake_clipboard.h"

#include <sstream>

namespace nelta {

namespace {

const char* const kBusy = "clipboard is busy";

// What writing `content` leaves on the clipboard: all its formats when it has them, else its text
// or image.
FakeClipboard::Formats formats_written(const ClipboardContent& content) {
    FakeClipboard::Formats formats;
    // A non-empty format list wins outright: kind, text and png are then ignored, even if they
    // disagree with it.
    if (content.formats.empty()) {
        if (content.kind == ClipboardContent::Kind::Text) formats.text = content.text;
        if (content.kind == ClipboardContent::Kind::Image) formats.png = content.png;
        return formats;
    }
    for (const ClipboardFormat& format : content.formats) {
        if (format.name == FakeClipboard::kTextFormat) {
            formats.text = format.data;
        } else if (format.name == FakeClipboard::kImageFormat) {
            formats.png.emplace(format.data.begin(), format.data.end());
        } else if (format.name == FakeClipboard::kFilesFormat) {
            // One path a line: "/a\n/b\n" gives two paths, since the closing newline does not
            // start a third, empty one.
            std::istringstream lines(format.data);
            for (std::string path; std::getline(lines, path);) formats.files.push_back(path);
        } else {
            formats.others.push_back(format);
        }
    }
    return formats;
}

}  // namespace

void FakeClipboard::app_copies(Formats formats) {
    std::lock_guard lock(mutex_);
    formats_ = std::move(formats);
    // Counted even when the new content equals the old, so a repeated copy of the same text is
    // still seen as a change.
    ++changes_;
}

void FakeClipboard::app_copies_text(std::string text) {
    Formats formats;
    formats.text = std::move(text);
    // The lock is left to app_copies(): a std::mutex must not be locked twice by one thread.
    app_copies(std::move(formats));
}

void FakeClipboard::set_primary(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(text);
}

void FakeClipboard::set_busy(bool busy) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
}

FakeClipboard::Formats FakeClipboard::formats() const {
    std::lock_guard lock(mutex_);
    return formats_;
}

std::vector<ClipboardContent> FakeClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

Result<std::string> FakeClipboard::text(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    if (busy_) return fail(kBusy);
    // Only a missing text fails; an empty one is returned as an empty string.
    if (!formats_.text) return fail("no text on the clipboard");
    // Clipboard text ends at the first NUL, as the real reader's does.
    return formats_.text->substr(0, formats_.text->find('\0'));
}

Result<std::vector<uint8_t>> FakeClipboard::image_png(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    if (busy_) return fail(kBusy);
    if (!formats_.png) return fail("no image on the clipboard");
    return *formats_.png;
}

Result<std::vector<std::string>> FakeClipboard::files(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    if (busy_) return fail(kBusy);
    if (formats_.files.empty()) return fail("no files on the clipboard");
    return formats_.files;
}

Result<std::string> FakeClipboard::primary_text(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    if (!primary_) return fail("nothing selected");
    return *primary_;
}

uint64_t FakeClipboard::change_count() {
    std::lock_guard lock(mutex_);
    return changes_;
}

ClipboardContent FakeClipboard::save(std::chrono::milliseconds) {
    std::lock_guard lock(mutex_);
    ClipboardContent saved;
    // A busy clipboard gives the same Empty result as one that holds nothing, because save() has
    // no way to report failure. Restoring that result once the clipboard is free clears it.
    if (busy_) return saved;
    if (formats_.text) {
        saved.kind = ClipboardContent::Kind::Text;
        saved.text = formats_.text->substr(0, formats_.text->find('\0'));
        // The summary above stops at the first NUL but the format keeps all bytes: for "a", NUL,
        // "b" the text is "a", while a restore brings back all three.
        saved.formats.push_back({kTextFormat, kTextFormat, *formats_.text});
    }
    if (formats_.png) {
        // Text takes precedence in the summary. With both present, kind stays Text and png stays
        // empty, and the image survives only in the format list.
        if (saved.kind == ClipboardContent::Kind::Empty) {
            saved.kind = ClipboardContent::Kind::Image;
            saved.png = *formats_.png;
        }
        saved.formats.push_back(
            {kImageFormat, kImageFormat, std::string(formats_.png->begin(), formats_.png->end())});
    }
    // Files do not set kind, so a clipboard with only files is saved as Empty with one format.
    // Callers must look at formats too before treating saved content as nothing.
    if (!formats_.files.empty()) {
        std::string lines;
        for (const auto& path : formats_.files) lines += path + "\n";
        saved.formats.push_back({kFilesFormat, kFilesFormat, lines});
    }
    saved.formats.insert(saved.formats.end(), formats_.others.begin(), formats_.others.end());
    return saved;
}

Status FakeClipboard::restore(const ClipboardContent& content) {
    std::lock_guard lock(mutex_);
    return write_locked(content);
}

Status FakeClipboard::set_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    ClipboardContent content;
    content.kind = ClipboardContent::Kind::Text;
    content.text = text;
    return write_locked(content);
}

Status FakeClipboard::clear() {
    std::lock_guard lock(mutex_);
    return write_locked(ClipboardContent{});
}

// The shared path of restore(), set_text() and clear(). A refused write returns before anything is
// touched: content, change count and record stay as they were.
Status FakeClipboard::write_locked(const ClipboardContent& content) {
    if (busy_) return fail(kBusy);
    // A write replaces every format, so whatever the content does not name is gone.
    formats_ = formats_written(content);
    ++changes_;
    writes_.push_back(content);
    return {};
}

}  // namespace nelta
