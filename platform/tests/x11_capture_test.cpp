// The X capture backend's reports on a private Xvfb display: the first poll of a new
// duplication, damage, pointer-only motion and the loss of its monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <variant>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "platform/capture_backend.h"
#include "platform/linux/xcb_handle.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_desktop.h"

using namespace vesko;

namespace {

class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(std::vector<std::string> extra_args) {
        auto started = vesko::testing::XvfbServer::start(640, 480, std::move(extra_args));
        ASSERT_TRUE(started) << started.error().full();
        server.emplace(std::move(*started));
        backend = make_x11_capture_backend(server->display());
        auto d = x11::connect(server->display());
        ASSERT_TRUE(d) << d.error().full();
        client = std::move(*d);
    }

    std::unique_ptr<CaptureDuplication> duplicate(const std::string& name = "screen") {
        auto output = backend->find_output(name);
        EXPECT_TRUE(output) << output.error().full();
        auto device = backend->create_device(output->adapter_key);
        EXPECT_TRUE(device) << device.error().full();
        devices.push_back(*device);
        auto duplication = (*device)->duplicate_output(name);
        EXPECT_TRUE(duplication) << duplication.error().full();
        return std::move(*duplication);
    }

    // Polls until something other than a timeout comes, for at most a second.
    static AcquireResult poll(CaptureDuplication& d) {
        for (int i = 0; i < 1000; ++i) {
            AcquireResult r = d.acquire_next_frame();
            if (!std::holds_alternative<AcquireTimeout>(r)) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return AcquireTimeout{};
    }

    void sync() { free(xcb_get_input_focus_reply(client.conn.get(), xcb_get_input_focus(client.conn.get()), nullptr)); }

    void fill_root(uint32_t pixel) {
        xcb_connection_t* c = client.conn.get();
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, client.screen->root, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rect{0, 0, 640, 480};
        xcb_poly_fill_rectangle(c, client.screen->root, gc, 1, &rect);
        xcb_free_gc(c, gc);
        sync();
    }

    std::optional<vesko::testing::XvfbServer> server;
    std::unique_ptr<CaptureBackend> backend;
    std::vector<std::shared_ptr<CaptureDevice>> devices;
    x11::Display client;
};

TEST_F(X11CaptureTest, FindsTheMonitorByName) {
    auto output = backend->find_output("screen");
    ASSERT_TRUE(output) << output.error().full();
    EXPECT_EQ(output->adapter_key, server->display());
    EXPECT_EQ(output->width, 640);
    EXPECT_EQ(output->height, 480);
    EXPECT_FALSE(backend->find_output("HDMI-9"));
}

// Once with images through shared memory, once without MIT-SHM, where they come in replies.
class X11CaptureImageTest : public X11CaptureTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        start(GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"});
    }
};

TEST_P(X11CaptureImageTest, ReportsFirstImageDamageAndPointerOnlyMotion) {
    fill_root(0x112233);
    auto d = duplicate();
    AcquireResult first = d->acquire_next_frame();
    ASSERT_TRUE(std::holds_alternative<AcquiredFrame>(first));
    EXPECT_EQ(std::get<AcquiredFrame>(first).width, 640u);
    auto image = CaptureImage::create(640, 480);
    ASSERT_TRUE(image);
    ASSERT_TRUE(d->copy_frame(**image));
    EXPECT_EQ((*image)->pixels()[0], 0x33);
    EXPECT_EQ((*image)->pixels()[1], 0x22);
    EXPECT_EQ((*image)->pixels()[2], 0x11);
    EXPECT_TRUE(std::holds_alternative<AcquireTimeout>(d->acquire_next_frame()));

    xcb_test_fake_input(client.conn.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, client.screen->root, 100, 100, 0);
    sync();
    EXPECT_TRUE(std::holds_alternative<PointerOnly>(poll(*d)));

    fill_root(0x445566);
    AcquireResult changed = poll(*d);
    ASSERT_TRUE(std::holds_alternative<AcquiredFrame>(changed));
    EXPECT_LT(std::get<AcquiredFrame>(changed).present_age_us, 1'000'000u);
    ASSERT_TRUE(d->copy_frame(**image));
    EXPECT_EQ((*image)->pixels()[0], 0x66);
}

INSTANTIATE_TEST_SUITE_P(Transfer, X11CaptureImageTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) {
                             return test.param ? "SharedMemory" : "Replies";
                         });

TEST_F(X11CaptureTest, MonitorGoingAwayLosesTheDuplication) {
    auto d = duplicate();
    ASSERT_TRUE(std::holds_alternative<AcquiredFrame>(d->acquire_next_frame()));
    // A monitor of its own takes over the output and hides the server's automatic one.
    const vesko::testing::TestMonitor other{"HDMI-1", 0, 0, 320, 240, true, true};
    ASSERT_TRUE(vesko::testing::set_test_monitors(server->display(), {&other, 1}));
    AcquireResult r = poll(*d);
    ASSERT_TRUE(std::holds_alternative<CaptureLost>(r));
    EXPECT_EQ(std::get<CaptureLost>(r).error.message(), "monitor screen is gone");
    EXPECT_FALSE(devices[0]->duplicate_output("screen"));
    EXPECT_TRUE(devices[0]->duplicate_output("HDMI-1"));
}

TEST_F(X11CaptureTest, BrokenConnectionMeansTheDeviceIsRemoved) {
    auto d = duplicate();
    ASSERT_TRUE(std::holds_alternative<AcquiredFrame>(d->acquire_next_frame()));
    server.reset();  // the X server goes away
    AcquireResult r = poll(*d);
    ASSERT_TRUE(std::holds_alternative<CaptureLost>(r));
    EXPECT_TRUE(devices[0]->removed());
    EXPECT_FALSE(devices[0]->duplicate_output("screen"));
}

}  // namespace
