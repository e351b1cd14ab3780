#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/crash.h"

using namespace vesko;

namespace {

class CrashLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/vesko-crash-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        setenv("APPDATA", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string read_log() const {
        std::ifstream in(dir_ + "/vesko/crash.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_;
};

size_t count_of(const std::string& text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(CrashLogTest, AccessViolationWritesARecordAndStillKillsTheChild) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGSEGV, SIG_DFL);
        crash_state().main_tid = current_tid();
        open_crash_log();
        install_crash_handler();
        CallbackScope scope(4, 0x1234, 0x0F, 7, 9);
        volatile uintptr_t bad = 16;
        [[maybe_unused]] int value = *reinterpret_cast<volatile int*>(bad);
        _exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    const std::string log = read_log();
    EXPECT_EQ(log.rfind("=== VEH #1 ===\n", 0), 0u) << log;
    EXPECT_NE(log.find("code=0xc0000005 (ACCESS_VIOLATION) addr=0x"), std::string::npos) << log;
    EXPECT_NE(log.find("access=READ(0x0) va=0x10\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" (main) main="), std::string::npos) << log;
    EXPECT_NE(log.find(" session=0 render=0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("rip=0x"), std::string::npos) << log;
    EXPECT_NE(log.find("cb: id=4(video_proc) in_cb=1 depth=1 hwnd=0x1234 msg=0xf wparam=0x7 lparam=0x9\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" frames):\n  #0 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("platform_crash_test+0x"), std::string::npos) << "code addresses name the module: " << log;
}

TEST_F(CrashLogTest, AtMostTwoRecordsPerFileAndReopenRestartsNumbering) {
    open_crash_log();
    siginfo_t info{};
    info.si_addr = reinterpret_cast<void*>(0x20);
    for (int i = 0; i < 3; ++i) write_crash_record(SIGSEGV, &info, nullptr);
    std::string log = read_log();
    EXPECT_EQ(count_of(log, "=== VEH #"), 2u);
    EXPECT_NE(log.find("=== VEH #2 ==="), std::string::npos);
    EXPECT_NE(log.find("tid="), std::string::npos);
    EXPECT_NE(log.find("(other)"), std::string::npos) << "no thread ids recorded in this process";
    EXPECT_EQ(log.find("rip="), std::string::npos) << "no context, no register line";

    open_crash_log();
    write_crash_record(SIGBUS, &info, nullptr);
    log = read_log();
    EXPECT_EQ(log.rfind("=== VEH #1 ===\n", 0), 0u);
    EXPECT_EQ(count_of(log, "=== VEH #"), 1u);
}

TEST(CrashText, AppendsAreBoundedAndFormatted) {
    CrashText t;
    t.push_hex(0);
    t.push(" ");
    t.push_hex(0xDEADbeefULL);
    t.push(" ");
    t.push_dec(0);
    t.push(" ");
    t.push_dec(4294967295u);
    t.push(" ");
    t.push_hex_fixed8(0xC0000005);
    t.push(" ");
    t.push_code_address(0);
    EXPECT_EQ(t.view(), "0x0 0xdeadbeef 0 4294967295 0xc0000005 0x0 (unknown)");

    CrashText full;
    for (int i = 0; i < 1000; ++i) full.push("0123456789");
    EXPECT_EQ(full.view().size(), CrashText::kCapacity);

    CrashText anon;
    anon.push_code_address(0x10);  // in no mapping
    EXPECT_EQ(anon.view(), "0x10 (unknown)");
}

TEST(CallbackScope, NestedCallbacksKeepInCbUntilTheOutermostReturns) {
    auto& c = callback_breadcrumb();
    {
        CallbackScope outer(1, 0xA, 1, 0, 0);
        {
            CallbackScope inner(3, 0, 0, 0, 0);
            EXPECT_EQ(c.depth.load(), 2u);
        }
        EXPECT_EQ(c.in_cb.load(), 1);
        EXPECT_EQ(c.id.load(), 3u);  // the last one entered
    }
    EXPECT_EQ(c.depth.load(), 0u);
    EXPECT_EQ(c.in_cb.load(), 0);
}
