// The codec library's start and stop calls never overlap, whoever makes them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/codec_lock.h"
#include "platform/fake/fake_codec_library.h"

using namespace vesko;

TEST(CodecLock, ThreadsStartingAndStoppingAtOnceNeverOverlap) {
    vesko::testing::FakeCodecLibrary library;
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (codec_library_startup(library)) codec_library_shutdown(library);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(library.overlaps.load(), 0);
    EXPECT_EQ(library.starts.load(), kThreads * kRounds);
    EXPECT_EQ(library.stops.load(), kThreads * kRounds);
}

TEST(CodecLock, FailedStartReturnsItsErrorAndFreesTheLock) {
    vesko::testing::FakeCodecLibrary library;
    library.fail_next_startup = true;
    const Status failed = codec_library_startup(library);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().full(), "codec library refused to start");
    // The lock is free again: another thread gets through at once.
    std::thread other([&] {
        ASSERT_TRUE(codec_library_startup(library));
        codec_library_shutdown(library);
    });
    other.join();
    EXPECT_EQ(library.starts.load(), 1);
    EXPECT_EQ(library.stops.load(), 1);
}

TEST(CodecLock, TheProcessLibraryStartsAndStops) {
    ASSERT_TRUE(codec_library_startup());
    codec_library_shutdown();
}
