#include "platform/fake/fake_clipboard.h"

namespace vesko::testing {

namespace {
constexpr const char* kBusy = "the clipboard is busy";
}  // namespace

void FakeClipboard::copy_from_application(std::optional<std::string> content) {
    {
        std::lock_guard lock(mutex_);
        content_ = std::move(content);
        // Before anyone listens, a copy is just the state the clipboard is found in.
        ++(listened_ ? outside_changes_ : changes_);
    }
    changed_.notify_all();
}

void FakeClipboard::set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

std::optional<std::string> FakeClipboard::content() const {
    std::lock_guard lock(mutex_);
    return content_;
}

std::vector<std::string> FakeClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

bool FakeClipboard::wait_for_writes(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
}

bool FakeClipboard::wait_for_write_attempts(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return write_attempts_ >= count; });
}

bool FakeClipboard::wait_for_reads(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reads_ >= count; });
}

size_t FakeClipboard::last_read_limit() const {
    std::lock_guard lock(mutex_);
    return last_read_limit_;
}

Result<std::optional<std::string>> FakeClipboard::read_text(size_t max_bytes) {
    Result<std::optional<std::string>> text;
    {
        std::lock_guard lock(mutex_);
        ++reads_;
        last_read_limit_ = max_bytes;
        if (unavailable_) {
            text = fail(kBusy);
        } else if (content_) {
            text = content_->substr(0, max_bytes);
        }
    }
    changed_.notify_all();
    return text;
}

Status FakeClipboard::write_text(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        ++write_attempts_;
        if (unavailable_) {
            changed_.notify_all();
            return fail(kBusy);
        }
        count_outside_changes();
        content_ = std::string(text);
        writes_.emplace_back(text);
        ++changes_;
    }
    changed_.notify_all();
    return {};
}

uint32_t FakeClipboard::change_count() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

bool FakeClipboard::wait_for_listener(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return listened_; });
}

void FakeClipboard::wait_for_change(uint32_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!listened_) {
        listened_ = true;
        changed_.notify_all();
    }
    changed_.wait_for(lock, timeout,
                      [&] { return changes_ != seen || outside_changes_ != outside_counted_ || woken_; });
    count_outside_changes();
    woken_ = false;
}

void FakeClipboard::count_outside_changes() {
    changes_ += outside_changes_ - outside_counted_;
    outside_counted_ = outside_changes_;
}

void FakeClipboard::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

}  // namespace vesko::testing
