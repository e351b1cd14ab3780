#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/logs.h"
#include "core/tests/support/fresh_process.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "[<at least ten: seconds with three decimals>] message"
bool is_log_line(const std::string& line, const std::string& message) {
    static const std::regex form(R"(\[( *)(\d+\.\d{3})\] (.*))");
    std::smatch m;
    return std::regex_match(line, m, form) && m[1].length() + m[2].length() >= 10 &&
           (m[1].length() == 0 || m[2].length() == 10 - m[1].length()) && m[3] == message;
}

// "[<at least six: milliseconds>ms] message"
bool is_trace_line(const std::string& line, const std::string& message) {
    static const std::regex form(R"(\[( *)(\d+)ms\] (.*))");
    std::smatch m;
    return std::regex_match(line, m, form) && m[1].length() + m[2].length() >= 6 &&
           (m[1].length() == 0 || m[2].length() == 6 - m[1].length()) && m[3] == message;
}

// Each test gets its own APPDATA, so the data folder is <root>/<name>/vesko.
class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesko-logs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        use_appdata("a");
    }
    void TearDown() override {
        ::unsetenv("APPDATA");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Points APPDATA at <root>/name and returns the data folder under it.
    fs::path use_appdata(const std::string& name) {
        ::setenv("APPDATA", (root_ / name).c_str(), 1);
        return root_ / name / "vesko";
    }
    // Points APPDATA below a plain file, so no data folder can be made.
    void use_unusable_appdata() {
        std::ofstream(root_ / "plain-file") << "x";
        ::setenv("APPDATA", (root_ / "plain-file").c_str(), 1);
    }

    fs::path root_;
};

using vesko::testing::in_fresh_process;

}  // namespace

TEST(Logs, LineFormatsUseMinimumWidths) {
    EXPECT_EQ(format_log_line(1'500'000, "hello"), "[     1.500] hello\n");
    EXPECT_EQ(format_log_line(1'234'567'891'000, "x"), "[1234567.891] x\n");
    EXPECT_EQ(format_log_line(0, "x"), "[     0.000] x\n");
    EXPECT_EQ(format_log_line(999'999, "x"), "[     1.000] x\n");
    EXPECT_EQ(format_trace_line(42, "m"), "[    42ms] m\n");
    EXPECT_EQ(format_trace_line(1'234'567, "m"), "[1234567ms] m\n");
    EXPECT_EQ(format_trace_line(0, ""), "[     0ms] \n");
}

TEST_F(LogFiles, SecondOpenTruncatesItsFileAndTakesAllLaterLines) {
    const fs::path dir = root_ / "a" / "vesko";
    fs::create_directories(dir);
    std::ofstream(dir / "b.log") << "left from an earlier run\n";

    ::testing::internal::CaptureStderr();
    log_line_str("before any file");
    open_log_file("a.log");
    log_line("into a");
    open_log_file("b.log");
    log_line_str("into b");
    const auto err = lines_of(::testing::internal::GetCapturedStderr());

    ASSERT_EQ(err.size(), 3u);
    EXPECT_TRUE(is_log_line(err[0], "before any file")) << err[0];
    EXPECT_TRUE(is_log_line(err[1], "into a")) << err[1];
    EXPECT_TRUE(is_log_line(err[2], "into b")) << err[2];

    const auto a = lines_of(read_file(dir / "a.log"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], err[1]);
    const auto b = lines_of(read_file(dir / "b.log"));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], err[2]);
    EXPECT_EQ(read_file(dir / "b.log").back(), '\n');
}

TEST_F(LogFiles, FailedOpenKeepsTheEarlierFile) {
    const fs::path dir = root_ / "a" / "vesko";
    open_log_file("host.log");
    log_line("one");
    use_unusable_appdata();
    open_log_file("switch-test.log");

    ::testing::internal::CaptureStderr();
    log_line("two");
    const auto err = lines_of(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(is_log_line(err[0], "two"));

    const auto lines = lines_of(read_file(dir / "host.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_log_line(lines[0], "one"));
    EXPECT_TRUE(is_log_line(lines[1], "two"));
}

TEST_F(LogFiles, TraceBeforeTheFirstSessionWritesNothing) {
    in_fresh_process([] {
        const fs::path dir = fs::path(std::getenv("APPDATA")) / "vesko";
        ::testing::internal::CaptureStderr();
        trace("before the trace log exists");
        init_trace_log();
        trace("before the first session");
        EXPECT_FALSE(fs::exists(dir / "client.log"));
        begin_trace_session();
        trace("in the session");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

        const auto lines = lines_of(read_file(dir / "client.log"));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(is_trace_line(lines[0], "in the session")) << lines[0];
    });
}

TEST_F(LogFiles, EverySessionRecreatesClientLog) {
    const fs::path dir = root_ / "a" / "vesko";
    begin_trace_session();
    trace("first session");
    EXPECT_EQ(lines_of(read_file(dir / "client.log")).size(), 1u);
    begin_trace_session();
    trace("second session");

    const auto lines = lines_of(read_file(dir / "client.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_trace_line(lines[0], "second session")) << lines[0];
}

TEST_F(LogFiles, SessionWithoutClientLogLosesItsLinesAndTheNextTriesAgain) {
    const fs::path first = root_ / "a" / "vesko";
    begin_trace_session();
    trace("kept in a");

    use_unusable_appdata();
    begin_trace_session();
    ::testing::internal::CaptureStderr();
    trace("lost");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const fs::path second = use_appdata("b");
    begin_trace_session();
    trace("kept in b");

    const auto a = lines_of(read_file(first / "client.log"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(is_trace_line(a[0], "kept in a"));
    const auto b = lines_of(read_file(second / "client.log"));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(is_trace_line(b[0], "kept in b"));
}

TEST_F(LogFiles, LinesOfManyThreadsStandWhole) {
    const fs::path dir = root_ / "a" / "vesko";
    open_log_file("host.log");
    begin_trace_session();
    constexpr int threads = 4, per_thread = 300;
    const std::string message(300, 'x');  // long enough that torn writes would show

    ::testing::internal::CaptureStderr();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                log_line_str(message);
                trace(message);
            }
        });
    }
    for (auto& t : pool) t.join();
    const auto err = lines_of(::testing::internal::GetCapturedStderr());

    const auto host = lines_of(read_file(dir / "host.log"));
    const auto client = lines_of(read_file(dir / "client.log"));
    ASSERT_EQ(err.size(), size_t{threads * per_thread});
    ASSERT_EQ(host.size(), size_t{threads * per_thread});
    ASSERT_EQ(client.size(), size_t{threads * per_thread});
    for (size_t i = 0; i < host.size(); ++i) {
        ASSERT_TRUE(is_log_line(err[i], message)) << i;
        ASSERT_TRUE(is_log_line(host[i], message)) << i;
        ASSERT_TRUE(is_trace_line(client[i], message)) << i;
    }
}
