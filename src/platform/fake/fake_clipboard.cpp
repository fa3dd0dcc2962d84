#include "platform/fake/fake_clipboard.h"

namespace nelta {

namespace {
const char* const kBusy = "clipboard is busy";
}  // namespace

void FakeClipboard::app_copies(Formats formats) {
    std::lock_guard lock(mutex_);
    formats_ = std::move(formats);
    ++changes_;
}

void FakeClipboard::app_copies_text(std::string text) {
    Formats formats;
    formats.text = std::move(text);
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
    if (busy_) return saved;
    if (formats_.text) {
        saved.kind = ClipboardContent::Kind::Text;
        saved.text = formats_.text->substr(0, formats_.text->find('\0'));
    } else if (formats_.png) {
        saved.kind = ClipboardContent::Kind::Image;
        saved.png = *formats_.png;
    }
    return saved;
}

Status FakeClipboard::restore(const ClipboardContent& content) {
    std::lock_guard lock(mutex_);
    return write_locked(content);
}

Status FakeClipboard::set_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    return write_locked(ClipboardContent{ClipboardContent::Kind::Text, text, {}});
}

Status FakeClipboard::clear() {
    std::lock_guard lock(mutex_);
    return write_locked(ClipboardContent{});
}

Status FakeClipboard::write_locked(const ClipboardContent& content) {
    if (busy_) return fail(kBusy);
    // A write replaces every format, so whatever the content does not name is gone.
    formats_ = Formats{};
    switch (content.kind) {
        case ClipboardContent::Kind::Text:
            formats_.text = content.text;
            break;
        case ClipboardContent::Kind::Image:
            formats_.png = content.png;
            break;
        case ClipboardContent::Kind::Empty:
            break;
    }
    ++changes_;
    writes_.push_back(content);
    return {};
}

}  // namespace nelta
