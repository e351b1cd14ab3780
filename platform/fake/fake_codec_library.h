// A codec library that counts its starts and stops, notices callers that overlap inside
// them, and fails its next start when told to.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/codec_library.h"

namespace vesko::testing {

class FakeCodecLibrary final : public CodecLibrary {
public:
    Status startup() override {
        Visit visit(*this);
        if (fail_next_startup.exchange(false)) return fail("codec library refused to start");
        starts.fetch_add(1);
        return {};
    }
    void shutdown() override {
        Visit visit(*this);
        stops.fetch_add(1);
    }

    std::atomic<bool> fail_next_startup{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> overlaps{0};  // calls that found another call inside
    // How long each call stays inside, so that overlapping callers would meet there.
    std::chrono::microseconds dwell{20};

private:
    struct Visit {
        explicit Visit(FakeCodecLibrary& library) : library_(library) {
            if (library_.inside_.fetch_add(1) != 0) library_.overlaps.fetch_add(1);
            std::this_thread::sleep_for(library_.dwell);
        }
        ~Visit() { library_.inside_.fetch_sub(1); }
        FakeCodecLibrary& library_;
    };
    std::atomic<int> inside_{0};
};

}  // namespace vesko::testing
