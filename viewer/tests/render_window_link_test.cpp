#include "viewer/render/render_window_link.h"

#include <vector>

#include <gtest/gtest.h>

namespace vesko {
namespace {

TEST(RenderWindowLink, ReadsAndWritesTheSharedRecord) {
    auto shared = std::make_shared<ViewerShared>(true);
    auto link = render_window_link(shared);
    EXPECT_TRUE(link->vsync());
    EXPECT_FALSE(link->stop());
    shared->resize = 1;
    shared->client_size = pack_size(800, 600);
    EXPECT_TRUE(link->take_resize());
    EXPECT_FALSE(link->take_resize());
    EXPECT_EQ(link->client_size(), pack_size(800, 600));
    link->set_stream_size(pack_size(1920, 1080));
    EXPECT_EQ(shared->stream_size, pack_size(1920, 1080));
    link->set_decoder_label("H.264 (CPU)");
    EXPECT_EQ(shared->decoder_label_text(), "H.264 (CPU)");
    shared->stop = 1;
    EXPECT_TRUE(link->stop());
}

TEST(RenderWindowLink, AFatalErrorLeavesItsTextAndTellsTheView) {
    auto shared = std::make_shared<ViewerShared>(false);
    std::vector<ViewPost> posts;
    shared->mailbox.open([&](ViewPost post) { posts.push_back(post); });
    auto link = render_window_link(shared);
    link->report_fatal("decoder keeps failing: ProcessInput: broken");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].message, ViewMessage::RenderFailed);
    EXPECT_EQ(shared->take_end_message(), "decoder keeps failing: ProcessInput: broken");
    // A view that is gone gets nothing, and nothing fails.
    shared->mailbox.close();
    link->report_fatal("later");
    EXPECT_EQ(posts.size(), 1u);
}

}  // namespace
}  // namespace vesko
