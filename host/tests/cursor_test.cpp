#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include "host/cursor.h"
#include "platform/testing/test_servers.h"

using namespace vesko;

namespace {

CursorImage solid_cursor(uint32_t serial, uint16_t w, uint16_t h, uint16_t hx, uint16_t hy, uint32_t argb) {
    CursorImage c;
    c.serial = serial;
    c.width = w;
    c.height = h;
    c.hot_x = hx;
    c.hot_y = hy;
    c.argb.assign(static_cast<size_t>(w) * h, argb);
    return c;
}

class ScriptedCursor final : public CursorSource {
public:
    std::optional<uint32_t> current_serial() override { return readable ? std::optional(image.serial) : std::nullopt; }
    Result<CursorImage> current_image() override {
        ++image_reads;
        return image;
    }
    CursorImage image;
    bool readable = true;
    int image_reads = 0;
};

struct Sent {
    uint8_t type;
    Bytes payload;
};

struct Recorder {
    std::vector<Sent> sent;
    CursorSessionLink link() {
        return {[] { return false; }, [] { return 1.0f; },
                [this](uint8_t type, const Bytes& p) {
                    sent.push_back({type, p});
                }};
    }
};

}  // namespace

TEST(CursorRender, SizesAndHotSpotsFollowTheVideoScale) {
    struct Case {
        uint16_t src;
        uint16_t hot;
        float scale;
        uint16_t side;
        uint16_t hot_out;
    };
    const Case cases[] = {
        {32, 5, 1.0f, 32, 5},  {32, 5, 0.5f, 16, 2}, {32, 5, 0.1f, 8, 1},      {256, 0, 1.0f, 128, 0},
        {32, 5, 0.05f, 32, 5}, {32, 5, NAN, 32, 5},  {32, 5, INFINITY, 32, 5}, {32, 31, 0.25f, 8, 7},
        {32, 31, 0.2f, 8, 7},  {4, 3, 1.0f, 8, 6},
    };
    for (const auto& c : cases) {
        auto shape = render_cursor(solid_cursor(1, c.src, c.src, c.hot, c.hot, 0xFF102030), c.scale);
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->width, c.side) << c.src << " at " << c.scale;
        EXPECT_EQ(shape->height, c.side);
        EXPECT_EQ(shape->hot_x, c.hot_out) << c.src << " at " << c.scale;
        EXPECT_EQ(shape->pixels.size(), size_t{c.side} * c.side * 4);
    }
}

TEST(CursorRender, PremultipliedPixelsBecomeStraightAlpha) {
    struct Case {
        uint32_t argb;
        std::array<uint8_t, 4> bgra;
    };
    const Case cases[] = {
        {0xFF102030, {0x30, 0x20, 0x10, 0xFF}},
        {0x00000000, {0, 0, 0, 0}},
        {0x80400000, {0, 0, 0x7F, 0x80}},  // half-transparent red, premultiplied 0x40
        {0x40202020, {0x7F, 0x7F, 0x7F, 0x40}},
    };
    for (const auto& c : cases) {
        auto shape = render_cursor(solid_cursor(1, 8, 8, 0, 0, c.argb), 1.0f);
        ASSERT_TRUE(shape);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(shape->pixels[i], c.bgra[i], 1) << std::hex << c.argb << " byte " << i;
    }
}

TEST(CursorRender, OutlineMaskLooksAtThreeCellsInBounds) {
    // 3 x 3 with the centre inverted.
    const std::vector<uint8_t> mask = {0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_TRUE(needs_outline(0, 0, 1, 3, 3, mask));
    EXPECT_TRUE(needs_outline(1, 2, 0, 3, 3, mask));
    EXPECT_FALSE(needs_outline(0, 0, 0, 3, 3, mask));
    EXPECT_FALSE(needs_outline(2, 2, 1, 3, 3, mask));  // row 3 is outside
    EXPECT_FALSE(needs_outline(0, 0, -1, 3, 3, mask));
}

TEST(CursorShapeId, FnvOverPixelsThenGeometry) {
    RenderedCursor blank = blank_cursor();
    const uint32_t id = cursor_shape_id(blank);
    EXPECT_NE(id, 0u);
    blank.hot_x = 1;
    EXPECT_NE(cursor_shape_id(blank), id);
}

TEST(CursorTracker, SendsShapesOnceThenCachedIds) {
    ScriptedCursor source;
    Recorder rec;
    const auto link = rec.link();
    CursorTracker tracker;
    const CursorImage arrow = solid_cursor(10, 32, 32, 0, 0, 0xFF000000);
    const CursorImage beam = solid_cursor(11, 16, 32, 8, 16, 0xFFFFFFFF);

    source.image = arrow;
    tracker.cycle(source, 1.0f, link);  // first: full shape
    tracker.cycle(source, 1.0f, link);  // unchanged: nothing, no image read
    EXPECT_EQ(source.image_reads, 1);
    source.image = beam;
    tracker.cycle(source, 1.0f, link);  // second shape
    source.image = arrow;
    tracker.cycle(source, 1.0f, link);  // back: cached
    source.image = solid_cursor(0, 0, 0, 0, 0, 0);
    tracker.cycle(source, 1.0f, link);  // hidden: blank shape
    tracker.cycle(source, 1.0f, link);  // still hidden: nothing
    source.image = beam;
    tracker.cycle(source, 1.0f, link);  // cached
    CursorImage beam_again = beam;
    beam_again.serial = 12;  // same picture under another handle
    source.image = beam_again;
    tracker.cycle(source, 1.0f, link);  // nothing
    tracker.cycle(source, 0.5f, link);  // scale change: a new, smaller shape
    source.readable = false;
    tracker.cycle(source, 1.0f, link);  // unreadable: nothing

    std::vector<uint8_t> types;
    for (const auto& s : rec.sent) types.push_back(s.type);
    const std::vector<uint8_t> expect = {msg_type::kCursorShape, msg_type::kCursorShape,  msg_type::kCursorCached,
                                         msg_type::kCursorShape, msg_type::kCursorCached, msg_type::kCursorShape};
    EXPECT_EQ(types, expect);
    auto first = decode_host_message(msg_type::kCursorShape, rec.sent[0].payload);
    ASSERT_TRUE(first);
    const auto& shape = std::get<CursorShape>(*first);
    EXPECT_EQ(shape.width, 32);
    auto cached = decode_host_message(msg_type::kCursorCached, rec.sent[2].payload);
    ASSERT_TRUE(cached);
    EXPECT_EQ(std::get<CursorCached>(*cached).id, shape.id);
    auto blank = decode_host_message(msg_type::kCursorShape, rec.sent[3].payload);
    EXPECT_EQ(std::get<CursorShape>(*blank).width, 8);
    auto small = decode_host_message(msg_type::kCursorShape, rec.sent[5].payload);
    EXPECT_EQ(std::get<CursorShape>(*small).height, 16);
}

// The host runs the viewer's rule for the shapes it holds: once a shape has fallen out
// behind newer ones, showing it again sends it whole, not its id.
TEST(CursorTracker, AShapeTheViewerNoLongerHoldsIsSentWholeAgain) {
    ScriptedCursor source;
    Recorder rec;
    const auto link = rec.link();
    CursorTracker tracker;
    const auto show = [&](uint32_t n) {
        source.image = solid_cursor(100 + n, 32, 32, 0, 0, 0xFF000000u | n);
        tracker.cycle(source, 1.0f, link);
    };
    for (uint32_t n = 1; n <= kCursorShapesHeld; ++n) show(n);
    show(1);  // still held: its id
    ASSERT_EQ(rec.sent.size(), kCursorShapesHeld + 1);
    EXPECT_EQ(rec.sent.back().type, msg_type::kCursorCached);
    show(kCursorShapesHeld + 1);  // pushes shape 2 out, shape 1 was named since
    show(2);
    show(1);
    ASSERT_EQ(rec.sent.size(), kCursorShapesHeld + 4);
    EXPECT_EQ(rec.sent[kCursorShapesHeld + 2].type, msg_type::kCursorShape);
    EXPECT_EQ(rec.sent[kCursorShapesHeld + 3].type, msg_type::kCursorCached);
}

// The real XFIXES source under Xvfb: changing the pointer's cursor changes the shape sent.
TEST(CursorX11, CursorChangesReachTheSession) {
    auto server = vesko::testing::XvfbServer::start(320, 240);
    ASSERT_TRUE(server) << server.error().full();
    auto source = open_cursor_source(server->display());
    ASSERT_TRUE(source) << source.error().full();

    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(server->display().c_str(), &screen_no);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // A window with the "watch" glyph cursor from the cursor font, covering the left half.
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    const xcb_cursor_t watch = xcb_generate_id(c);
    xcb_create_glyph_cursor(c, watch, font, font, 150, 151, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    const xcb_window_t win = xcb_generate_id(c);
    const uint32_t values[] = {watch};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 160, 240, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_CURSOR, values);
    xcb_map_window(c, win);
    xcb_flush(c);

    Recorder rec;
    const auto link = rec.link();
    CursorTracker tracker;
    // The change notice reaches the source's own connection at a moment of the server's
    // choosing, so the tracker cycles, as the session's thread would, until it has sent
    // something; cycles without a change send nothing.
    auto move_to = [&](int16_t x) {
        xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, x, 100);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        const size_t before = rec.sent.size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            tracker.cycle(**source, 1.0f, link);
        } while (rec.sent.size() == before && std::chrono::steady_clock::now() < deadline);
        // A late second notice for the same change would show up here as an extra message.
        for (int i = 0; i < 3; ++i) tracker.cycle(**source, 1.0f, link);
    };
    move_to(300);  // root cursor
    move_to(50);   // the watch
    move_to(300);  // root again: cached
    move_to(50);   // watch again: cached
    xcb_disconnect(c);

    ASSERT_EQ(rec.sent.size(), 4u);
    EXPECT_EQ(rec.sent[0].type, msg_type::kCursorShape);
    EXPECT_EQ(rec.sent[1].type, msg_type::kCursorShape);
    EXPECT_EQ(rec.sent[2].type, msg_type::kCursorCached);
    EXPECT_EQ(rec.sent[3].type, msg_type::kCursorCached);
    const auto watch_shape = std::get<CursorShape>(*decode_host_message(msg_type::kCursorShape, rec.sent[1].payload));
    EXPECT_GE(watch_shape.width, 8);
    EXPECT_LE(watch_shape.width, 128);
    EXPECT_EQ(watch_shape.pixels.size(), size_t{watch_shape.width} * watch_shape.height * 4);
    EXPECT_EQ(std::get<CursorCached>(*decode_host_message(msg_type::kCursorCached, rec.sent[3].payload)).id,
              watch_shape.id);
}
