// The clipboard (CLIPBOARD) and the primary selection (PRIMARY) on X. A clipboard thread with its
// own connection and window reads other programs' selections, owns and serves what we put on the
// clipboard for as long as this object lives (on X the content lives only while its owner serves
// it), and counts owner changes through XFixes. A save reads every target the owner offers; a
// restore serves them all again, each with the type it came with.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/clipboard.h"

namespace nelta {

class X11Clipboard : public Clipboard {
public:
    // save_limit: the most a save keeps of all targets together (smaller in tests).
    explicit X11Clipboard(size_t save_limit = kClipboardSaveLimit);
    // Ends the clipboard thread; content we own is gone from the clipboard afterwards.
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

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
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The local paths of a text/uri-list (file URIs only, percent-decoded, comments skipped).
std::vector<std::string> paths_from_uri_list(const std::string& uri_list);

}  // namespace nelta
