#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/config.h"
#include "platform/data_protection.h"

using namespace vesko;
namespace fs = std::filesystem;

namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

mode_t file_mode(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_mode & 07777;
}

// A temporary folder with two machine ids and room for key files; the process's
// XDG_DATA_HOME and APPDATA point into it for the test's length.
class SodiumProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vesko-protect-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        write_bytes(root_ / "machine-a", "0123456789abcdef0123456789abcdef\n");
        write_bytes(root_ / "machine-b", "fedcba9876543210fedcba9876543210\n");
        for (const char* name : {"XDG_DATA_HOME", "APPDATA"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_env_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::unique_ptr<DataProtection> protection(std::string_view user, std::string_view machine) {
        return sodium_data_protection(root_ / user / "protection.key", root_ / machine);
    }

    fs::path root_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace

TEST_F(SodiumProtectionTest, RoundTripsWithoutShowingThePlainText) {
    auto p = protection("alice", "machine-a");
    const std::string secret = "correct horse battery staple";
    auto once = p->protect(bytes_of(secret));
    auto twice = p->protect(bytes_of(secret));
    ASSERT_TRUE(once) << fmt::format("{:#}", once.error());
    ASSERT_TRUE(twice);
    EXPECT_EQ(text_of(*once).find("horse"), std::string::npos);
    EXPECT_NE(*once, *twice);  // fresh nonce each time
    auto back = p->unprotect(*once);
    ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
    EXPECT_EQ(text_of(*back), secret);
    auto empty = p->protect({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(p->unprotect(*empty).value(), std::vector<uint8_t>{});

    // A second instance reads the same key file.
    EXPECT_EQ(text_of(protection("alice", "machine-a")->unprotect(*once).value()), secret);
}

TEST_F(SodiumProtectionTest, KeyFileIsPrivateAndOutsideTheDataFolder) {
    auto p = user_data_protection();
    ASSERT_TRUE(p->protect(bytes_of("x")));
    const fs::path key = root_ / "data" / "vesko" / "protection.key";
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(file_mode(key), 0600u);
    EXPECT_EQ(file_mode(key.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(root_ / "appdata"));
}

TEST_F(SodiumProtectionTest, OnlyTheSameUserOnTheSameMachineUnprotects) {
    auto alice = protection("alice", "machine-a");
    auto stored = alice->protect(bytes_of("hunter2"));
    ASSERT_TRUE(stored);

    // Bob has a key of his own.
    ASSERT_TRUE(protection("bob", "machine-a")->protect(bytes_of("y")));
    EXPECT_FALSE(protection("bob", "machine-a")->unprotect(*stored));
    // Alice's key file copied to another machine.
    EXPECT_FALSE(protection("alice", "machine-b")->unprotect(*stored));
}

TEST_F(SodiumProtectionTest, TamperedOrShortDataFailsCleanly) {
    auto p = protection("alice", "machine-a");
    auto stored = p->protect(bytes_of("hunter2"));
    ASSERT_TRUE(stored);
    for (size_t at : {size_t{0}, size_t{23}, size_t{24}, size_t{39}, stored->size() - 1}) {
        auto bad = *stored;
        bad[at] ^= 0x01;
        EXPECT_FALSE(p->unprotect(bad)) << "byte " << at;
    }
    for (size_t length : {size_t{0}, size_t{1}, size_t{39}, stored->size() - 1}) {
        std::vector<uint8_t> cut(stored->begin(), stored->begin() + static_cast<std::ptrdiff_t>(length));
        auto result = p->unprotect(cut);
        EXPECT_FALSE(result) << "length " << length;
    }
}

TEST_F(SodiumProtectionTest, UnprotectDoesNotCreateAKey) {
    auto p = protection("carol", "machine-a");
    EXPECT_FALSE(p->unprotect(std::vector<uint8_t>(64, 7)));
    EXPECT_FALSE(fs::exists(root_ / "carol" / "protection.key"));
}

TEST_F(SodiumProtectionTest, MissingMachineIdOrBrokenKeyFails) {
    auto no_machine = protection("alice", "no-such-machine-id");
    auto result = no_machine->protect(bytes_of("x"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().contains("machine id"));

    fs::create_directories(root_ / "dave");
    write_bytes(root_ / "dave" / "protection.key", "short");
    result = protection("dave", "machine-a")->protect(bytes_of("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "data protection key");
    EXPECT_EQ(read_bytes(root_ / "dave" / "protection.key"), "short");  // never overwritten
}

// Anything but a regular file of the key's size is an unreadable key, found without
// waiting: a FIFO would hold the open until a writer came. Should the open wait, a
// writer comes after a generous bound, and the test fails rather than hangs.
TEST_F(SodiumProtectionTest, KeyFileThatIsNotAKeyFailsWithoutWaiting) {
    struct Case {
        const char* user;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"fifo", [](const fs::path& key) { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }},
        {"folder", [](const fs::path& key) { fs::create_directory(key); }},
        {"long", [](const fs::path& key) { write_bytes(key, std::string(33, 'k')); }},
        {"short", [](const fs::path& key) { write_bytes(key, std::string(31, 'k')); }},
    };
    for (const Case& c : cases) {
        const fs::path key = root_ / c.user / "protection.key";
        fs::create_directories(key.parent_path());
        c.make(key);
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false, released = false;
        std::thread release([&] {
            std::unique_lock lock(mutex);
            if (answered.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
            released = true;
            const int writer = ::open(key.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        });
        auto stored = protection(c.user, "machine-a")->protect(bytes_of("x"));
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        answered.notify_one();
        release.join();
        EXPECT_FALSE(released) << c.user;
        EXPECT_FALSE(stored) << c.user;
    }
}

// A key file that cannot be read for a while (here a FIFO, then a cut copy) loses no saved
// password: the sealed text is written back as it was, and opens again with the key.
TEST_F(SodiumProtectionTest, AKeyProblemThatPassesLosesNoSavedPassword) {
    const fs::path key = root_ / "grace" / "protection.key";
    Config c;
    SavedHost h;
    h.addr = "10.1.2.3";
    h.port = 47800;
    h.password = "saved-secret";
    c.hosts = {h};
    save_config(c, *protection("grace", "machine-a"));
    const std::string good_key = read_bytes(key);
    ASSERT_EQ(good_key.size(), 32u);
    const std::vector<std::function<void()>> breakages = {
        [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
        [&] { write_bytes(key, good_key.substr(0, 31)); },
    };
    for (const auto& make_broken : breakages) {
        fs::remove(key);
        make_broken();
        auto broken = protection("grace", "machine-a");
        Config loaded = load_config(*broken);
        ASSERT_EQ(loaded.hosts.size(), 1u);
        EXPECT_EQ(loaded.hosts[0].password, "");
        EXPECT_TRUE(loaded.hosts[0].password_unreadable());
        loaded.settings.fps = 30;  // any later save
        save_config(loaded, *broken);

        fs::remove(key);
        write_bytes(key, good_key);
        const Config mended = load_config(*protection("grace", "machine-a"));
        ASSERT_EQ(mended.hosts.size(), 1u);
        EXPECT_EQ(mended.hosts[0].password, "saved-secret");
        EXPECT_EQ(mended.settings.fps, 30);
    }
}

// Several instances creating the key at once all end up with the one key.
TEST_F(SodiumProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
    constexpr size_t kInstances = 8;
    std::vector<std::unique_ptr<DataProtection>> instances;
    for (size_t i = 0; i < kInstances; ++i) instances.push_back(protection("erin", "machine-a"));
    std::vector<Result<std::vector<uint8_t>>> stored(kInstances, fail("not run"));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] { stored[i] = instances[i]->protect(bytes_of("shared")); });
    }
    for (auto& t : threads) t.join();
    auto reader = protection("erin", "machine-a");
    for (size_t i = 0; i < kInstances; ++i) {
        ASSERT_TRUE(stored[i]) << fmt::format("{:#}", stored[i].error());
        EXPECT_EQ(text_of(reader->unprotect(*stored[i]).value()), "shared");
    }
    size_t files = 0;
    for ([[maybe_unused]] auto& entry : fs::directory_iterator(root_ / "erin")) ++files;
    EXPECT_EQ(files, 1u);  // no temporary key files left
}

// The store with the real protection: no password in the clear on disk, and a
// config.json taken to another user loads with its passwords empty.
TEST_F(SodiumProtectionTest, ConfigFileKeepsPasswordsForThisUserOnly) {
    auto mine = user_data_protection();
    Config c;
    c.settings.fps = 60;
    c.host.password = "host-secret";
    SavedHost h;
    h.addr = "10.1.2.3";
    h.port = 47800;
    h.password = "saved-secret";
    c.hosts = {h};
    save_config(c, *mine);
    const fs::path file = root_ / "appdata" / "vesko" / "config.json";
    const std::string on_disk = read_bytes(file);
    EXPECT_EQ(on_disk.find("secret"), std::string::npos);
    EXPECT_EQ(load_config(*mine), c);

    auto other_user = protection("frank", "machine-a");
    ASSERT_TRUE(other_user->protect(bytes_of("own key")));
    Config elsewhere = load_config(*other_user);
    EXPECT_EQ(elsewhere.settings.fps, 60);
    EXPECT_EQ(elsewhere.hosts.at(0).addr, "10.1.2.3");
    EXPECT_EQ(elsewhere.host.password, "");
    EXPECT_EQ(elsewhere.hosts.at(0).password, "");
}
