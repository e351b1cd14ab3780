// Desktop capture's own rules on a scripted backend and a manual clock: loss and
// recovery with their log lines, retry spacing, device reuse and removal, frame times,
// and the NV12 output ring.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "host/capture.h"
#include "platform/fake/fake_capture.h"

using namespace vesko;
using vesko::testing::FakeCaptureBackend;
using vesko::testing::FakeColor;

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class CaptureTest : public ::testing::Test {
protected:
    CaptureTest() : backend(clock) {
        backend.add_output(CaptureOutput{"screen", "fake", "Fake adapter", 0x1234, 64, 48});
        display.name = "Studio";
        display.device_name = "screen";
    }

    CaptureServices services() { return CaptureServices{backend, cache, clock}; }

    DesktopCapture open() {
        auto capture = open_capture(display, services());
        EXPECT_TRUE(capture) << capture.error().full();
        return std::move(*capture);
    }

    // A capture that already holds one 64x48 image.
    DesktopCapture open_with_image(FakeColor color = {}) {
        DesktopCapture capture = open();
        backend.push_frame(64, 48, 0, color);
        auto t = capture.capture_frame(0);
        EXPECT_TRUE(t && *t);
        return capture;
    }

    ManualTime clock{10'000'000};
    FakeCaptureBackend backend;
    DeviceCache cache;
    HostDisplay display;
};

TEST_F(CaptureTest, OpenReportsAdapterSizeAndTiming) {
    DesktopCapture capture = open();
    EXPECT_EQ(capture.adapter_name(), "Fake adapter");
    EXPECT_EQ(capture.vendor_id(), 0x1234u);
    EXPECT_EQ(capture.output_width(), 64);
    EXPECT_EQ(capture.output_height(), 48);
    EXPECT_EQ(capture.copy_texture(), nullptr);
    EXPECT_TRUE(std::regex_match(capture.open_timing(), std::regex(R"(device created \d+ ms, duplication \d+ ms)")))
        << capture.open_timing();
}

TEST_F(CaptureTest, SecondOpenOnTheSameAdapterReusesTheDevice) {
    DesktopCapture first = open();
    DesktopCapture second = open();
    EXPECT_EQ(backend.devices_created(), 1);
    EXPECT_EQ(first.device(), second.device());
    EXPECT_TRUE(second.open_timing().starts_with("device reused ")) << second.open_timing();
}

TEST_F(CaptureTest, RemovedDeviceIsReplacedOnTheNextOpen) {
    DesktopCapture first = open();
    backend.remove_devices();
    DesktopCapture second = open();
    EXPECT_EQ(backend.devices_created(), 2);
    EXPECT_NE(first.device(), second.device());
    EXPECT_TRUE(second.open_timing().starts_with("device created ")) << second.open_timing();
}

TEST_F(CaptureTest, OpenFailures) {
    display.device_name = "unplugged";
    auto missing = open_capture(display, services());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "显示器 Studio 已断开");
    EXPECT_EQ(display_lost_error(display).message(), "显示器 Studio 已断开");

    display.device_name = "screen";
    backend.fail_duplication(Error("BadAccess"));
    auto refused = open_capture(display, services());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "Desktop Duplication: BadAccess");

    backend.fail_device_creation(Error("no server"));
    DeviceCache fresh;
    auto no_device = open_capture(display, CaptureServices{backend, fresh, clock});
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error().message(), "no server");
}

TEST_F(CaptureTest, TimeoutWaitsInMillisecondSteps) {
    DesktopCapture capture = open();
    const uint64_t start = clock.now_us();
    auto nothing = capture.capture_frame(16);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(clock.now_us() - start, 16'000u);
    EXPECT_EQ(backend.polls(), 17);

    auto once = capture.capture_frame(0);
    ASSERT_TRUE(once);
    EXPECT_FALSE(*once);
    EXPECT_EQ(backend.polls(), 18);
    EXPECT_EQ(clock.now_us() - start, 16'000u);
}

TEST_F(CaptureTest, CaptureTimeIsThePresentTimeAtMostOneHundredMsBack) {
    DesktopCapture capture = open();
    struct Case {
        uint64_t age_us, expected_back_us;
    };
    for (const Case c : {Case{0, 0}, Case{30'000, 30'000}, Case{100'000, 100'000}, Case{300'000, 100'000}}) {
        backend.push_frame(64, 48, c.age_us);
        auto t = capture.capture_frame(16);
        ASSERT_TRUE(t && *t) << c.age_us;
        EXPECT_EQ(**t, clock.now_us() - c.expected_back_us) << c.age_us;
    }
}

TEST_F(CaptureTest, PointerOnlyUpdateGivesNothingAndKeepsTheImage) {
    DesktopCapture capture = open_with_image(FakeColor{1, 2, 3});
    const CaptureImage* image = capture.copy_texture();
    const int copies = backend.copies();
    const uint64_t start = clock.now_us();
    backend.push_pointer_only();
    auto t = capture.capture_frame(16);
    ASSERT_TRUE(t);
    EXPECT_FALSE(*t);
    EXPECT_EQ(clock.now_us(), start) << "returns at once, without waiting out the timeout";
    EXPECT_EQ(capture.copy_texture(), image);
    EXPECT_EQ(backend.copies(), copies);
    EXPECT_EQ(image->pixels()[2], 3);
}

TEST_F(CaptureTest, LossIsLoggedOnceAndRetriesAreSpaced) {
    DesktopCapture capture = open_with_image();
    const CaptureImage* image = capture.copy_texture();
    const size_t opened_attempts = backend.duplication_attempts().size();

    ::testing::internal::CaptureStderr();
    backend.push_lost(Error("access lost"));
    backend.fail_duplication(Error("secure desktop"));
    ASSERT_TRUE(capture.capture_frame(16));
    EXPECT_FALSE(capture.duplicating());
    // About one second of a pipeline polling while the desktop stays unavailable.
    for (int i = 0; i < 50; ++i) {
        const uint64_t before = clock.now_us();
        const size_t attempts = backend.duplication_attempts().size();
        auto t = capture.capture_frame(50);
        ASSERT_TRUE(t);
        EXPECT_FALSE(*t);
        if (backend.duplication_attempts().size() == attempts) {
            EXPECT_EQ(clock.now_us() - before, 20'000u) << "a call between attempts sleeps min(T, 20) ms";
        }
    }
    backend.fail_duplication(std::nullopt);
    for (int i = 0; i < 20 && !capture.duplicating(); ++i) ASSERT_TRUE(capture.capture_frame(50));
    EXPECT_TRUE(capture.duplicating());
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(count_of(log, "capture lost: access lost\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "capture unavailable, retrying"), 0u) << log;
    EXPECT_EQ(count_of(log, "capture resumed\n"), 1u) << log;
    EXPECT_LT(log.find("capture lost"), log.find("capture resumed"));

    const auto attempts = backend.duplication_attempts();
    ASSERT_GT(attempts.size(), opened_attempts + 3);
    // The first re-creation follows the loss at once; the failed ones are 250 ms apart at least.
    for (size_t i = opened_attempts + 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 250'000u) << i;
        EXPECT_LT(attempts[i] - attempts[i - 1], 250'000u + 20'000u) << i;
    }
    // The last image survives the loss and can still be converted.
    EXPECT_EQ(capture.copy_texture(), image);
    EXPECT_TRUE(capture.convert_to_nv12(32, 24));
}

TEST_F(CaptureTest, ResumesOnANewDeviceAfterDeviceRemoval) {
    DesktopCapture capture = open_with_image();
    const auto old_device = capture.device();
    ::testing::internal::CaptureStderr();
    backend.remove_devices();
    ASSERT_TRUE(capture.capture_frame(16));
    EXPECT_FALSE(capture.duplicating());
    ASSERT_TRUE(capture.capture_frame(16));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(capture.duplicating());
    EXPECT_EQ(count_of(log, "capture lost: fake device removed\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "capture resumed\n"), 1u) << log;
    EXPECT_EQ(backend.devices_created(), 2);
    EXPECT_NE(capture.device(), old_device);
    // The replacement went into the cache: the next opening reuses it.
    DesktopCapture next = open();
    EXPECT_EQ(next.device(), capture.device());
    EXPECT_TRUE(next.open_timing().starts_with("device reused ")) << next.open_timing();
    // A new duplication starts from a whole image again.
    backend.push_frame(64, 48, 0);
    auto t = capture.capture_frame(16);
    EXPECT_TRUE(t && *t);
}

TEST_F(CaptureTest, DeviceCreationFailingAfterRemovalIsRetriedLikeAnyLoss) {
    DesktopCapture capture = open_with_image();
    ::testing::internal::CaptureStderr();
    backend.remove_devices();
    backend.fail_device_creation(Error("display server gone"));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(capture.capture_frame(16));
    backend.fail_device_creation(std::nullopt);
    for (int i = 0; i < 20 && !capture.duplicating(); ++i) ASSERT_TRUE(capture.capture_frame(16));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(capture.duplicating());
    EXPECT_EQ(count_of(log, "capture lost: "), 1u) << log;
    EXPECT_EQ(count_of(log, "capture resumed\n"), 1u) << log;
}

TEST_F(CaptureTest, ConvertBeforeAnyImageFails) {
    DesktopCapture capture = open();
    auto picture = capture.convert_to_nv12(64, 48);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().message(), "no desktop image yet");
}

TEST_F(CaptureTest, SevenConversionsUseTheSixSlotsInTurn) {
    DesktopCapture capture = open_with_image();
    std::vector<const uint8_t*> planes;
    for (int i = 0; i < 7; ++i) {
        auto picture = capture.convert_to_nv12(32, 24);
        ASSERT_TRUE(picture) << picture.error().full();
        EXPECT_EQ(picture->width, 32u);
        EXPECT_EQ(picture->height, 24u);
        planes.push_back(picture->y);
    }
    EXPECT_EQ(std::set<const uint8_t*>(planes.begin(), planes.begin() + 6).size(), 6u);
    EXPECT_EQ(planes[6], planes[0]);
}

TEST_F(CaptureTest, NewImageSizeReplacesTheImageAndTheConverter) {
    DesktopCapture capture = open_with_image();
    auto before = capture.convert_to_nv12(32, 24);
    ASSERT_TRUE(before);
    backend.push_frame(40, 30, 0, FakeColor{255, 255, 255});
    ASSERT_TRUE(capture.capture_frame(16));
    ASSERT_NE(capture.copy_texture(), nullptr);
    EXPECT_EQ(capture.copy_texture()->width(), 40u);
    EXPECT_EQ(capture.copy_texture()->height(), 30u);
    auto after = capture.convert_to_nv12(32, 24);
    ASSERT_TRUE(after) << after.error().full();
    EXPECT_EQ(after->y[0], 235) << "white in limited range";
    // The picture of the old converter is still readable and unchanged.
    EXPECT_EQ(before->y[0], 16) << "black in limited range";
}

// Pictures the encoder still holds are never written: the ring waits for the one whose
// turn it is, and gives up rather than overwrite it.
class HeldPictureTest : public CaptureTest {
protected:
    void SetUp() override {
        capture.emplace(open_with_image(FakeColor{0, 0, 0}));
        auto first = capture->convert_to_nv12(32, 24);
        ASSERT_TRUE(first);
        held = *first;
        backend.push_frame(64, 48, 0, FakeColor{255, 255, 255});
        ASSERT_TRUE(capture->capture_frame(16));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(capture->convert_to_nv12(32, 24));
    }
    std::optional<DesktopCapture> capture;
    Nv12Picture held;
};

TEST_F(HeldPictureTest, RefusesToOverwriteAHeldPicture) {
    auto refused = capture->convert_to_nv12(32, 24);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "NV12 texture still held by the encoder");
    EXPECT_EQ(held.y[0], 16) << "the held picture kept its content";
    EXPECT_EQ(held.uv[0], 128);
    // The capture stays usable: the following slot is free.
    auto next = capture->convert_to_nv12(32, 24);
    ASSERT_TRUE(next) << next.error().full();
    EXPECT_EQ(next->y[0], 235);
}

TEST_F(HeldPictureTest, WaitsForTheEncoderToGiveThePictureBack) {
    const uint8_t* slot0 = held.y;
    std::thread encoder([picture = std::move(held)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(picture.y[0], 16);
        picture = {};
    });
    auto reused = capture->convert_to_nv12(32, 24);
    encoder.join();
    ASSERT_TRUE(reused) << reused.error().full();
    EXPECT_EQ(reused->y, slot0);
    EXPECT_EQ(reused->y[0], 235);
}

TEST_F(CaptureTest, PicturesOutliveTheCapture) {
    Nv12Picture kept;
    {
        DesktopCapture capture = open_with_image(FakeColor{0, 0, 255});
        auto picture = capture.convert_to_nv12(32, 24);
        ASSERT_TRUE(picture);
        kept = *picture;
    }
    // Pure red: Y = 16 + 219 * 0.2126 = 62.6 in BT.709 limited range.
    EXPECT_NEAR(kept.y[0], 63, 2);
}

}  // namespace
