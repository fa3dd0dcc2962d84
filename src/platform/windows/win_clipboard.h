// The Win32 clipboard. Every operation opens the clipboard (six tries, 5 ms apart: another
// program may hold it), works and closes it. Our writes are owned by a message-only window on a
// thread of its own, so the system's messages to the clipboard owner are always answered.
// Windows has no primary selection: primary_text() fails.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace nelta {

class WinClipboard : public Clipboard {
public:
    WinClipboard();
    ~WinClipboard() override;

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
    class Owner;
    std::unique_ptr<Owner> owner_;
};

}  // namespace nelta
