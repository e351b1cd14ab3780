#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "platform/testing/test_servers.h"

using namespace vesko::testing;

TEST(TestServers, XvfbAcceptsClients) {
    auto server = XvfbServer::start(640, 480);
    ASSERT_TRUE(server) << server.error().full();
    int screen = 0;
    xcb_connection_t* c = xcb_connect(server->display().c_str(), &screen);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    EXPECT_EQ(s->width_in_pixels, 640);
    EXPECT_EQ(s->height_in_pixels, 480);
    xcb_disconnect(c);
}

TEST(TestServers, PulseStartsWithNullSink) {
    auto server = PulseServer::start();
    ASSERT_TRUE(server) << server.error().full();
    EXPECT_EQ(server->server().rfind("unix:", 0), 0u);
}
