// The main of a test program whose Qt windows show on an Xvfb display of its own, wide and
// tall enough for the largest window the tests open.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <QGuiApplication>

#include <gtest/gtest.h>

#include "platform/testing/test_servers.h"

namespace vesko::testing {

// Points display at the server while the tests run.
inline int run_tests_on_own_xvfb(int argc, char** argv, XvfbServer*& display) {
    ::testing::InitGoogleTest(&argc, argv);
    auto server = XvfbServer::start(2600, 1500);
    if (!server) {
        fprintf(stderr, "Xvfb: %s\n", server.error().full().c_str());
        return 1;
    }
    display = &*server;
    setenv("DISPLAY", server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace vesko::testing
