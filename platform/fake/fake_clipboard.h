// A clipboard held in memory, for tests of what sits on top of Clipboard: the test plays the
// other applications of the desktop and looks at what was written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"

namespace vesko::testing {

class FakeClipboard final : public Clipboard {
public:
    // Another application copies: content becomes the clipboard's text, as raw bytes (none:
    // something that is not text, such as an image). Once some thread has listened, this
    // counts as a change when the owning thread next looks (in wait_for_change or its next
    // write): a desktop's notices of changes reach that thread only through its events.
    void copy_from_application(std::optional<std::string> content);
    // While unavailable, reads and writes fail, as with a clipboard that another application
    // keeps busy.
    void set_unavailable(bool unavailable);

    std::optional<std::string> content() const;
    // Every text write_text put on the clipboard, in order.
    std::vector<std::string> writes() const;
    // Waits until at least count writes have been made; false after the timeout.
    bool wait_for_writes(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until write_text has been called at least count times, failed calls included;
    // false after the timeout.
    bool wait_for_write_attempts(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until at least count reads have been made; false after the timeout.
    bool wait_for_reads(size_t count, std::chrono::milliseconds timeout) const;
    // The max_bytes of the last read.
    size_t last_read_limit() const;
    // Waits until some thread has begun a wait_for_change; false after the timeout.
    bool wait_for_listener(std::chrono::milliseconds timeout) const;

    Result<std::optional<std::string>> read_text(size_t max_bytes) override;
    Status write_text(std::string_view text) override;
    uint32_t change_count() const override;
    void wait_for_change(uint32_t seen, std::chrono::milliseconds timeout) override;
    void wake() override;

private:
    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;
    std::optional<std::string> content_;
    uint32_t changes_ = 0;          // what change_count() tells
    uint32_t outside_changes_ = 0;  // copies of other applications...
    uint32_t outside_counted_ = 0;  // ...and how many of them changes_ holds
    bool woken_ = false;
    bool unavailable_ = false;
    size_t reads_ = 0;
    size_t write_attempts_ = 0;
    size_t last_read_limit_ = 0;
    bool listened_ = false;
    std::vector<std::string> writes_;

    void count_outside_changes();  // with mutex_ held
};

}  // namespace vesko::testing
