// "--decode-test": the stream cutting and number lists, its errors through the executable,
// and a comparison run over the recording backend against the codec library's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fake/fake_decoder_backend.h"
#include "platform/testing/process_runner.h"
#include "viewer/modes/decode_test.h"
#include "viewer/tests/support/x265_stream.h"

using namespace vesko;

namespace {

std::vector<size_t> sizes_of(const std::vector<ByteView>& units) {
    std::vector<size_t> out;
    for (ByteView unit : units) out.push_back(unit.size());
    return out;
}

struct TempStream {
    std::filesystem::path path;
    explicit TempStream(const std::vector<Bytes>& units, const std::string& name) {
        path = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".h265");
        std::ofstream out(path, std::ios::binary);
        for (const Bytes& unit : units)
            out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
    }
    ~TempStream() { std::filesystem::remove(path); }
};

struct TestRun {
    std::string out;
    std::shared_ptr<FakeDecoderBackend> fake = std::make_shared<FakeDecoderBackend>();
    Status status;

    explicit TestRun(std::vector<std::string> args, std::function<void(FakeDecoderBackend&)> setup = {},
                     std::chrono::milliseconds gpu_wait_limit = std::chrono::milliseconds(2000)) {
        fake->make_pictures(true);
        if (setup) setup(*fake);
        DecodeTestDevice device;
        device.backend = fake;
        device.on_access_unit = [this](ByteView unit) { fake->note_parameter_sets(unit); };
        device.print = [this](std::string_view text) { out += text; };
        device.gpu_wait_limit = gpu_wait_limit;
        status = run_decode_test(args, device);
    }
    size_t calls(std::string_view name) const {
        return static_cast<size_t>(std::count(fake->calls().begin(), fake->calls().end(), name));
    }
};

}  // namespace

TEST(DecodeTestMode, SplitAccessUnits) {
    // A VPS/SPS/PPS/IDR unit, a continuation slice, a new picture, then an SEI and a picture.
    const Bytes stream = {
        0x99,                                      // before the first start code
        0,    0, 0, 1,    0x40, 0x01, 0xAA,        // VPS
        0,    0, 1, 0x42, 0x01, 0xBB,              // SPS
        0,    0, 1, 0x28, 0x01, 0x80, 0x11,        // IDR, first slice
        0,    0, 1, 0x28, 0x01, 0x00, 0x22,        // IDR, another slice segment
        0,    0, 0, 1,    0x02, 0x01, 0x80, 0x33,  // TRAIL_R, first slice: a new unit
        0,    0, 1, 0x4E, 0x01, 0x05,              // prefix SEI: a new unit
        0,    0, 1, 0x02, 0x01, 0x80,              // a picture
    };
    EXPECT_EQ(sizes_of(split_access_units(stream)), (std::vector<size_t>{28, 8, 12}));
    EXPECT_TRUE(split_access_units({}).empty());
    const Bytes plain = {1, 2, 3, 4, 5};
    EXPECT_EQ(sizes_of(split_access_units(plain)), (std::vector<size_t>{5}));
    const Bytes trailing = {0, 0, 1, 0x02, 0x01, 0x80, 0, 0, 1};
    EXPECT_EQ(sizes_of(split_access_units(trailing)), (std::vector<size_t>{9})) << "a start code with nothing after";
}

TEST(DecodeTestMode, ParseNumberList) {
    struct Case {
        const char* text;
        std::vector<uint64_t> numbers;
        const char* error;
    } cases[] = {
        {"3", {3}, nullptr},
        {" 1, 2 ,+3", {1, 2, 3}, nullptr},
        {"5,5", {5, 5}, nullptr},
        {"18446744073709551615", {UINT64_MAX}, nullptr},
        {"18446744073709551616", {}, "number too large to fit in target type"},
        {"", {}, "cannot parse integer from empty string"},
        {"1,", {}, "cannot parse integer from empty string"},
        {",1", {}, "cannot parse integer from empty string"},
        {"1;2", {}, "invalid digit found in string"},
        {"-1", {}, "invalid digit found in string"},
        {"+", {}, "invalid digit found in string"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_number_list(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_EQ(parsed.error().message(), c.error) << c.text;
        } else {
            ASSERT_TRUE(parsed.has_value()) << c.text;
            EXPECT_EQ(*parsed, c.numbers) << c.text;
        }
    }
}

TEST(DecodeTestMode, ArgumentErrors) {
    const TempStream no_sps({Bytes{0, 0, 1, 0x02, 0x01, 0x80, 0x55}}, "vesko-no-sps");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{}, "usage: --decode-test FILE.h265 [--drop N,N...]"},
        {{"--drop", "1"}, "usage: --decode-test FILE.h265 [--drop N,N...]"},
        {{"x.h265", "--drop"}, "--drop needs N,N..."},
        {{"x.h265", "--drop", "1,a"}, "--drop: invalid digit found in string"},
        {{no_sps.path.string()}, "no SPS in " + no_sps.path.string()},
    };
    for (const Case& c : cases) {
        TestRun run(c.args);
        ASSERT_FALSE(run.status.has_value());
        EXPECT_EQ(fmt::format("{:#}", run.status.error()), c.error);
    }
    TestRun missing({"/nonexistent/vesko.h265"});
    ASSERT_FALSE(missing.status.has_value());
    EXPECT_EQ(missing.status.error().message(), "reading /nonexistent/vesko.h265");
    TestRun folder({"/tmp"});
    ASSERT_FALSE(folder.status.has_value());
    EXPECT_EQ(fmt::format("{:#}", folder.status.error()), "reading /tmp: Is a directory (os error 21)");
}

TEST(DecodeTestMode, ComparesWithTheCodecLibrary) {
    const auto units = vesko::testing::encode({320, 192, 8, AV_PIX_FMT_YUV420P, "keyint=4:ref=1"});
    ASSERT_EQ(units.size(), 8u);
    const TempStream stream(units, "vesko-compare");
    TestRun intact({stream.path.string()});
    ASSERT_TRUE(intact.status.has_value()) << fmt::format("{:#}", intact.status.error()) << intact.out;
    EXPECT_TRUE(intact.out.starts_with(stream.path.string() + ": 8 access units (2 keyframes), 320x192, DPB "))
        << intact.out;
    EXPECT_NE(intact.out.find(", scaling lists false\n"), std::string::npos);
    EXPECT_NE(intact.out.find("\nD3D11VA: 8 pictures, decode call "), std::string::npos) << intact.out;
    EXPECT_NE(intact.out.find("\nMF:      8 pictures, "), std::string::npos) << intact.out;
    EXPECT_NE(intact.out.find("\ncompared 8 pictures: 8 identical, 0 different\n"), std::string::npos) << intact.out;
    EXPECT_EQ(intact.out.find("loss:"), std::string::npos);
    EXPECT_EQ(intact.fake->violations(), std::vector<std::string>{});

    // Without frame 1 the built-in decoder misses frame 2's reference and resumes at 4.
    TestRun dropped({stream.path.string(), "--drop", "1"});
    ASSERT_TRUE(dropped.status.has_value()) << fmt::format("{:#}", dropped.status.error()) << dropped.out;
    EXPECT_NE(dropped.out.find("\nframe 1: dropped\n"), std::string::npos) << dropped.out;
    EXPECT_NE(dropped.out.find("\nframe 2: D3D11VA: reference picture (POC 1) is missing\n"), std::string::npos)
        << dropped.out;
    EXPECT_NE(
        dropped.out.find("\nloss: D3D11VA reported a missing reference at frames [2], resumed at keyframes [4]\n"),
        std::string::npos)
        << dropped.out;
    EXPECT_NE(dropped.out.find("\nD3D11VA: 5 pictures, "), std::string::npos) << dropped.out;
    EXPECT_NE(dropped.out.find("\ncompared 5 pictures: 5 identical, 0 different\n"), std::string::npos) << dropped.out;
}

TEST(DecodeTestMode, TheWaitForTheGpuIsBounded) {
    const auto units = vesko::testing::encode({320, 192, 4, AV_PIX_FMT_YUV420P, "keyint=4:ref=1"});
    ASSERT_EQ(units.size(), 4u);
    const TempStream stream(units, "vesko-gpu-wait");
    {
        // Busy three times, then idle: each of the eight decode calls waits out four polls.
        TestRun busy({stream.path.string()}, [](FakeDecoderBackend& fake) {
            fake.gpu_query = [n = 0]() mutable -> DeviceResult<bool> { return ++n % 4 == 0; };
        });
        ASSERT_TRUE(busy.status.has_value()) << fmt::format("{:#}", busy.status.error());
        EXPECT_EQ(busy.calls("gpu_idle"), 8u * 4u);
        EXPECT_EQ(busy.out.find("did not finish"), std::string::npos);
    }
    {
        // A lost device answers every poll with an error: the test still ends, says so once,
        // and compares every picture.
        TestRun lost(
            {stream.path.string()},
            [](FakeDecoderBackend& fake) {
                fake.gpu_query = []() -> DeviceResult<bool> { return std::unexpected(kHrDeviceRemoved); };
            },
            std::chrono::milliseconds(1));
        ASSERT_TRUE(lost.status.has_value()) << fmt::format("{:#}", lost.status.error());
        EXPECT_NE(lost.out.find("\nframe 0: the GPU did not finish within 1 ms: HRESULT 0x887A0005; counted as "
                                "finished\n"),
                  std::string::npos)
            << lost.out;
        EXPECT_EQ(lost.out.find("frame 1: the GPU"), std::string::npos) << "said once";
        EXPECT_NE(lost.out.find("\ncompared 4 pictures: 4 identical, 0 different\n"), std::string::npos) << lost.out;
        EXPECT_GE(lost.calls("gpu_idle"), 8u);
    }
    {
        // Never idle and never failing: bounded all the same.
        auto fake = std::make_shared<FakeDecoderBackend>();
        fake->gpu_query = []() -> DeviceResult<bool> { return false; };
        auto waited = wait_for_gpu(*fake, std::chrono::milliseconds(1));
        ASSERT_FALSE(waited.has_value());
        EXPECT_EQ(fmt::format("{:#}", waited.error()), "the GPU did not finish within 1 ms");
    }
}

TEST(DecodeTestMode, TimingSummary) {
    EXPECT_EQ(format_decode_timing({}, {}),
              "decode call 0.00 ms (p95 0.00), until the GPU finished 0.00 ms (p95 0.00)");
    EXPECT_EQ(format_decode_timing({3.0, 1.0, 2.0}, {4.0}),
              "decode call 2.00 ms (p95 3.00), until the GPU finished 4.00 ms (p95 4.00)");
}

TEST(DecodeTestMode, ThroughTheExecutable) {
    const auto units = vesko::testing::encode({320, 192, 2, AV_PIX_FMT_YUV420P, ""});
    ASSERT_FALSE(units.empty());
    const TempStream stream(units, "vesko-exe");
    const TempStream no_sps({Bytes{0, 0, 1, 0x02, 0x01, 0x80, 0x55}}, "vesko-exe-no-sps");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{}, "", "error: usage: --decode-test FILE.h265 [--drop N,N...]\n"},
        {{"--drop"}, "", "error: --drop needs N,N...\n"},
        {{"/nonexistent/x.h265", "--drop", "x"}, "", "error: --drop: invalid digit found in string\n"},
        {{no_sps.path.string()}, "", "error: no SPS in " + no_sps.path.string() + "\n"},
        // A folder opens, and only its read fails.
        {{"/"}, "", "error: reading /: Is a directory (os error 21)\n"},
        {{stream.path.string()},
         stream.path.string() + ": 2 access units (1 keyframes), 320x192, DPB ",
         "error: the GPU has no HEVC Main hardware decoder\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {vesko::testing::vesko_executable().string(), "--decode-test"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto child = vesko::testing::ChildProcess::start(argv, {});
        EXPECT_EQ(child.wait(std::chrono::seconds(20)), 1);
        EXPECT_EQ(child.err(), c.err);
        EXPECT_TRUE(child.out().starts_with(c.out)) << child.out();
    }
}
