// The session window's side of clipboard sync, on the GUI thread: the desktop's
// clipboard through QClipboard, counted so that the window tells its own writes
// (and changes it has seen) from new local copies, which go to the host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>

#include "platform/clipboard.h"

namespace vesko {

struct SessionWindowState;

// The platform clipboard over QClipboard's CLIPBOARD mode. change_count() counts
// changed(Clipboard) signals; waiting is the GUI thread's event loop, so the wait
// calls return at once.
class QtClipboard final : public QObject, public Clipboard {
public:
    QtClipboard();

    Result<std::optional<std::string>> read_text(size_t max_bytes) override;
    Status write_text(std::string_view text) override;
    uint32_t change_count() const override { return count_; }
    void wait_for_change(uint32_t, std::chrono::milliseconds) override {}
    void wake() override {}

    // Called after every change with whether this process owns the clipboard now (the
    // change is one of its own writes).
    void set_on_change(std::function<void(bool own)> on_change) { on_change_ = std::move(on_change); }

private:
    uint32_t count_ = 0;
    std::function<void(bool own)> on_change_;
};

class ClipboardBridge {
public:
    // window: the view's window state, null once it is gone.
    explicit ClipboardBridge(std::function<SessionWindowState*()> window);

    uint32_t sequence() const { return clipboard_.change_count(); }
    // The host's text on the local clipboard; the number right after the write.
    std::optional<uint32_t> write_host_text(std::string_view text);

private:
    // A change of the local clipboard: sent to the host unless the window has seen it
    // (its own write), or the attached connection has no clipboard grant.
    void on_local_change(bool own);

    std::function<SessionWindowState*()> window_;
    QtClipboard clipboard_;
};

}  // namespace vesko
