// The rule host and viewer share for which cursor shapes the viewer holds.
#include "core/protocol/cursor_memory.h"

#include <gtest/gtest.h>

using namespace vesko;

namespace {

constexpr uint64_t kSmall = 64 * 64 * 4;
constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

TEST(CursorShapeMemory, TheOldestGoFirstByCountAndByBytes) {
    struct Case {
        const char* name;
        uint32_t shapes;
        uint64_t bytes_each;
        size_t held;
        uint32_t oldest_held;  // ids are 1, 2, ...
    };
    const Case cases[] = {
        {"under both bounds", 10, kSmall, 10, 1},
        {"the count", 3000, kSmall, kCursorShapesHeld, 3000 - kCursorShapesHeld + 1},
        {"the bytes", 3000, 511 * 512 * 4, 8, 2993},
        {"one shape larger than the bytes", 2, 20 * kMiB, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CursorShapeMemory memory;
        size_t dropped = 0;
        for (uint32_t id = 1; id <= c.shapes; ++id) {
            const auto gone = memory.sent(id, c.bytes_each);
            dropped += gone.size();
            for (uint32_t g : gone) EXPECT_FALSE(memory.holds(g));
        }
        EXPECT_EQ(memory.count(), c.held);
        EXPECT_EQ(dropped, c.shapes - c.held);
        EXPECT_EQ(memory.bytes(), c.held * c.bytes_each);
        EXPECT_FALSE(memory.holds(c.oldest_held - 1));
        EXPECT_TRUE(memory.holds(c.oldest_held));
        EXPECT_TRUE(memory.holds(c.shapes)) << "the newest stays";
    }
}

TEST(CursorShapeMemory, ANamedShapeBecomesTheNewestAndASentOneReplacesItsBytes) {
    CursorShapeMemory memory;
    for (uint32_t id = 1; id <= kCursorShapesHeld; ++id) memory.sent(id, kSmall);
    EXPECT_TRUE(memory.named(1));
    EXPECT_FALSE(memory.named(999));
    EXPECT_EQ(memory.sent(1000, kSmall), std::vector<uint32_t>{2});
    EXPECT_TRUE(memory.holds(1));

    memory.sent(1000, 2 * kSmall);  // the same id again, larger
    EXPECT_EQ(memory.count(), kCursorShapesHeld);
    EXPECT_EQ(memory.bytes(), (kCursorShapesHeld + 1) * kSmall);
}
