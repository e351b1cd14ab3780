#include "viewer/render/render_rules.h"

#include <vector>

#include <gtest/gtest.h>

#include "core/viewer/session_stats.h"
#include "platform/presenter_rules.h"

namespace vesko {
namespace {

TEST(LatenessThreshold, TwoFrameIntervalsButNeverBelow35Ms) {
    EXPECT_EQ(lateness_threshold_us(60), 35'000u);
    EXPECT_EQ(lateness_threshold_us(20), 100'000u);
    EXPECT_EQ(lateness_threshold_us(0), 2'000'000u);
    EXPECT_EQ(lateness_threshold_us(1), 2'000'000u);
    EXPECT_EQ(lateness_threshold_us(144), 35'000u);
}

constexpr uint64_t kNow = 1'000'000;

// A batch of n frames all age_us old, with keyframes at positions ks counted from the newest (1).
std::vector<BatchFrame> batch_of(size_t n, std::vector<size_t> ks, uint64_t age_us = 1'000) {
    std::vector<BatchFrame> batch(n, BatchFrame{false, kNow - age_us});
    for (size_t k : ks) batch[n - k].keyframe = true;
    return batch;
}

struct PlanCase {
    const char* name;
    std::vector<BatchFrame> batch;
    bool waiting;
    BatchPlan plan;
};

TEST(PlanBatch, Cases) {
    const uint64_t thr = lateness_threshold_us(60);
    const BatchPlan decode_all{};
    const std::vector<PlanCase> cases = {
        {"three fresh frames, oldest 20 ms", batch_of(3, {3}, 20'000), false, decode_all},
        {"seven of any age without keyframe", batch_of(7, {}), false, {7, true, true, false, true}},
        {"six fresh frames are not late", batch_of(6, {}), false, decode_all},
        {"late, keyframe the oldest of five", batch_of(5, {5}, 40'000), false, {5, true, true, false, true}},
        {"late, keyframe the oldest of four", batch_of(4, {4}, 40'000), false, decode_all},
        {"late, keyframe inside", batch_of(6, {2}, 40'000), false, {4, true, false, false, false}},
        {"late, newest of two keyframes wins", batch_of(8, {6, 2}), false, {6, true, false, false, false}},
        {"waiting, no keyframe", batch_of(3, {}), true, {3, false, false, false, true}},
        {"waiting, keyframe 3rd of 6", batch_of(6, {3}), true, {3, false, false, true, false}},
        {"waiting, keyframe 6th of 8 and 10 ms old", batch_of(8, {6}, 10'000), true, {2, false, false, true, false}},
        {"waiting, keyframe 7th of 8", batch_of(8, {7}, 10'000), true, {8, false, false, false, true}},
        {"waiting, keyframe 5th and old", batch_of(5, {5}, 40'000), true, {5, false, false, false, true}},
        {"waiting, keyframe 4th and old", batch_of(5, {4}, 40'000), true, {1, false, false, true, false}},
    };
    for (const PlanCase& c : cases) {
        EXPECT_EQ(plan_batch(c.batch, kNow, thr, c.waiting), c.plan) << c.name;
    }
}

TEST(PlanBatch, AgesOfFramesFromTheFutureCountAsZero) {
    std::vector<BatchFrame> batch{{true, kNow + 500'000}};
    EXPECT_EQ(plan_batch(batch, kNow, 35'000, false), BatchPlan{});
}

TEST(MatchInFlight, OlderEntriesAreDiscardedAndTheNextUsed) {
    std::deque<InFlightEntry> list{{10'000, 1, 1}, {20'000, 2, 2}, {30'000, 3, 3}};
    auto match = match_in_flight(list, 20'000);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->frame_id, 2u);
    EXPECT_EQ(list.size(), 1u);
    // A time between entries takes the next later one.
    list = {{10'000, 1, 1}, {30'000, 3, 3}};
    EXPECT_EQ(match_in_flight(list, 20'000)->frame_id, 3u);
    // Newer than everything: nothing left, the caller uses the current frame.
    list = {{10'000, 1, 1}};
    EXPECT_FALSE(match_in_flight(list, 99'000));
    EXPECT_TRUE(list.empty());
    // No sample time: the oldest.
    list = {{10'000, 1, 1}, {20'000, 2, 2}};
    EXPECT_EQ(match_in_flight(list, std::nullopt)->frame_id, 1u);
}

TEST(DecoderLag, SignedAcrossTheWrap) {
    EXPECT_EQ(decoder_lag(10, 8), 2u);
    EXPECT_EQ(decoder_lag(8, 10), 0u);
    EXPECT_EQ(decoder_lag(1, 0xFFFF'FFFFu), 2u);
}

TEST(ResizeApplies, SignedDifferenceOfIds) {
    const uint64_t at_500 = pack_pending_resize({1280, 720, 500});
    EXPECT_FALSE(resize_applies(0, 500));
    EXPECT_FALSE(resize_applies(at_500, 499));
    EXPECT_TRUE(resize_applies(at_500, 500));
    EXPECT_TRUE(resize_applies(at_500, 502));
    const uint64_t near_wrap = pack_pending_resize({1280, 720, 0xFFFF'FFFEu});
    EXPECT_FALSE(resize_applies(near_wrap, 0xFFFF'FFFDu));
    EXPECT_TRUE(resize_applies(near_wrap, 0xFFFF'FFFFu));
    EXPECT_TRUE(resize_applies(near_wrap, 3));
}

TEST(ShownPictureSize, AlignedSurfacesShowTheStreamOtherSizesThemselves) {
    const struct {
        const char* name;
        uint32_t plane_width, plane_height;
        ShownSize shown;
    } cases[] = {
        {"the stream's size", 1920, 1080, {1920, 1080}},
        {"an aligned surface", 1920, 1088, {1920, 1080}},
        {"aligned to 64 on both sides", 1983, 1143, {1920, 1080}},
        {"smaller: its own", 1280, 1024, {1280, 1024}},
        {"narrower only", 1600, 1080, {1600, 1080}},
        {"larger than alignment", 2560, 1440, {2560, 1440}},
        {"one side beyond alignment", 1984, 1080, {1984, 1080}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_picture_size(1920, 1080, c.plane_width, c.plane_height), c.shown) << c.name;
    }
}

struct RectCase {
    BufferSize buffer;
    uint32_t stream_width;
    uint32_t stream_height;
    PictureRect rect;
};

TEST(DestRect, LetterboxAndOneToOne) {
    const std::vector<RectCase> cases = {
        {{2560, 1080}, 1920, 1080, {320, 0, 2240, 1080}},
        {{1920, 1440}, 1920, 1080, {0, 180, 1920, 1260}},
        {{1925, 1086}, 1920, 1080, {2, 3, 1922, 1083}},  // within 8 px: unscaled
        {{1910, 1075}, 1920, 1080, {0, 0, 1910, 1075}},  // does not fit: scaled down, the row of rounding filled
        // Bars of rounding only are filled, even where the picture would fit 1:1 ...
        {{1667, 938}, 1666, 936, {0, 0, 1667, 938}},
        {{1922, 1082}, 1920, 1080, {0, 0, 1922, 1082}},
        // ... wider ones stay.
        {{1920, 1083}, 1920, 1080, {0, 1, 1920, 1081}},
        {{1923, 1080}, 1920, 1080, {1, 0, 1921, 1080}},
        {{2560, 1440}, 1920, 1080, {0, 0, 2560, 1440}},
        {{1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}},
        {{0, 0}, 1920, 1080, {0, 0, 1, 0}},
        {{1280, 720}, 0, 0, {280, 0, 1000, 720}},
        // Cross products beyond 32 bits: 100000 x 65535 wraps to less than 60000 x 65535
        // in 32-bit arithmetic, which would fit the picture to the width instead.
        {{100'000, 60'000}, 65'535, 65'535, {20'000, 0, 80'000, 60'000}},
        {{100'000, 50'000}, 65'535, 16'384, {0, 12'500, 100'000, 37'500}},
    };
    for (const RectCase& c : cases) {
        EXPECT_EQ(dest_rect(c.buffer, c.stream_width, c.stream_height), c.rect)
            << c.buffer.width << "x" << c.buffer.height << " for " << c.stream_width << "x" << c.stream_height;
    }
}

TEST(SourceRect, OnlyTheStreamsPartOfAlignedPlanes) {
    EXPECT_EQ(source_rect(1920, 1088, 1920, 1080), (PictureRect{0, 0, 1920, 1080}));
    EXPECT_EQ(source_rect(1280, 720, 1920, 1080), (PictureRect{0, 0, 1280, 720}));
}

TEST(InputViewCache, SixtyFourGrowToSixtyFiveAndTheNextEmptiesIt) {
    InputViewCache<int> cache;
    int made = 0;
    for (uintptr_t i = 0; i < 64; ++i) cache.find_or_add({i, 0}, [&] { return ++made; });
    EXPECT_EQ(cache.size(), 64u);
    cache.find_or_add({64, 0}, [&] { return ++made; });
    EXPECT_EQ(cache.size(), 65u);
    // A cached view is found without making one.
    EXPECT_EQ(cache.find_or_add({3, 0}, [&] { return ++made; }), 4);
    EXPECT_EQ(made, 65);
    cache.find_or_add({65, 0}, [&] { return ++made; });
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains({65, 0}));
    // Subresources of one surface are separate views.
    cache.find_or_add({65, 1}, [&] { return ++made; });
    EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace vesko

namespace vesko {
namespace {

TEST(SoftwareGlRenderer, MesasCpuRenderersAndNoNameAtAll) {
    EXPECT_TRUE(software_gl_renderer("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_TRUE(software_gl_renderer("softpipe"));
    EXPECT_TRUE(software_gl_renderer(""));
    EXPECT_FALSE(software_gl_renderer("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"));
    EXPECT_FALSE(software_gl_renderer("NVIDIA GeForce RTX 3060/PCIe/SSE2"));
}

}  // namespace
}  // namespace vesko
