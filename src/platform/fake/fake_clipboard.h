// An in-memory clipboard. Other applications' copies are scripted (app_copies); our own writes
// are recorded in order, so a test can see the marker go on and the user's content come back.
#pragma once

#include <mutex>
#include <optional>

#include "platform/clipboard.h"

namespace nelta {

class FakeClipboard : public Clipboard {
public:
    // What the clipboard offers; several formats at once, as after a copy in a browser.
    struct Formats {
        std::optional<std::string> text;
        std::optional<std::vector<uint8_t>> png;
        std::vector<std::string> files;       // empty: no file list
        std::vector<ClipboardFormat> others;  // rich text, HTML, an application's own formats

        bool operator==(const Formats&) const = default;
    };

    // Another application takes the clipboard with these formats; counts as a change.
    void app_copies(Formats formats);
    void app_copies_text(std::string text);
    // What is selected right now (the primary selection); none: nothing selected.
    void set_primary(std::optional<std::string> text);
    // While busy every read and write fails, as when another application holds the clipboard.
    void set_busy(bool busy);

    Formats formats() const;
    // The names under which save lists text, the image and the file list (one path a line) among
    // the others.
    static constexpr const char* kTextFormat = "text/plain;charset=utf-8";
    static constexpr const char* kImageFormat = "image/png";
    static constexpr const char* kFilesFormat = "text/uri-list";
    // Our writes in order: set_text as Text, clear as Empty, restore as given.
    std::vector<ClipboardContent> writes() const;

    Result<std::string> text(std::chrono::milliseconds timeout) override;
    Result<std::vector<uint8_t>> image_png(std::chrono::milliseconds timeout) override;
    Result<std::vector<std::string>> files(std::chrono::milliseconds timeout) override;
    Result<std::string> primary_text(std::chrono::milliseconds timeout) override;
    uint64_t change_count() override;
    ClipboardContent save(std::chrono::milliseconds timeout) override;
    Status restore(const ClipboardContent& content) override;
    Status set_text(const std::string& text) override;
    Status clear() override;

private:
    // Replaces the content as one of our writes; the lock is held.
    Status write_locked(const ClipboardContent& content);

    mutable std::mutex mutex_;
    Formats formats_;
    std::optional<std::string> primary_;
    bool busy_ = false;
    uint64_t changes_ = 1;  // 0 means "not tracked" to callers, so counting starts above it
    std::vector<ClipboardContent> writes_;
};

}  // namespace nelta
