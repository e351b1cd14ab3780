// A capture backend that does what a test tells it: its duplications time out,
// report pointer-only changes, deliver frames of a solid colour or are lost, and its
// devices can be removed. It records what the capture asked of it, with the times
// of a TimeSource, so retry spacing can be checked on a ManualTime.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "platform/capture_backend.h"

namespace vesko::testing {

struct FakeColor {
    uint8_t blue = 0, green = 0, red = 0;
};

class FakeCaptureBackend final : public CaptureBackend {
public:
    explicit FakeCaptureBackend(TimeSource& time);
    ~FakeCaptureBackend() override;

    // Outputs that find_output and duplicate_output know. The adapter key defaults to "fake".
    void add_output(CaptureOutput output);
    void remove_output(const std::string& device_name);

    // What the next polls of any duplication find, in order; an empty script times out.
    void push_timeout();
    void push_pointer_only();
    void push_frame(uint32_t width, uint32_t height, uint64_t present_age_us, FakeColor color = {});
    void push_lost(Error error);

    // While set, duplicate_output fails with this error.
    void fail_duplication(std::optional<Error> error);
    // While set, create_device fails with this error.
    void fail_device_creation(std::optional<Error> error);
    // Breaks every device made so far, as a broken display-server connection does: its
    // duplications are lost and it duplicates nothing any more.
    void remove_devices();

    Result<CaptureOutput> find_output(std::string_view device_name) override;
    Result<std::shared_ptr<CaptureDevice>> create_device(std::string_view adapter_key) override;

    int devices_created() const;
    int polls() const;
    int copies() const;
    // The TimeSource's time at every duplicate_output call, successful or not.
    std::vector<uint64_t> duplication_attempts() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vesko::testing
