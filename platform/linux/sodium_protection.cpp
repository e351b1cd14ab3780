// Per-user data protection with libsodium: secretbox under a key derived from a
// random per-user key file and this machine's id. Another user lacks the key
// file; another machine, even with the key file copied, derives another key.
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/file_descriptor.h"
#include "core/base/regular_file.h"
#include "platform/data_protection.h"

namespace vesko {

namespace {

constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr std::string_view kKeyFileName = "protection.key";
constexpr uint64_t kMaxMachineIdBytes = 256;
constexpr std::string_view kDerivationLabel = "vesko data protection v1";
constexpr const char* kMachineIdFile = "/etc/machine-id";
constexpr const char* kDbusMachineIdFile = "/var/lib/dbus/machine-id";  // older systems

static_assert(kKeyBytes == 32 && crypto_generichash_KEYBYTES_MAX >= kKeyBytes);

// Creates the key file with fresh random bytes unless it exists. The key is
// written under a private temporary name and linked into place, so a second
// process racing this one either wins or reads the winner's complete key.
Status create_key_file(const std::filesystem::path& file) {
    std::error_code ec;
    const auto folder = file.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_os(folder.string());
    }
    std::string temporary = file.string() + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return fail_os(temporary);
    uint8_t key[kKeyBytes];
    randombytes_buf(key, sizeof key);
    const bool written = write_all(fd.get(), key, sizeof key) && ::fsync(fd.get()) == 0;
    sodium_memzero(key, sizeof key);
    Status status;
    if (!written) {
        status = fail_os(temporary);
    } else if (::link(temporary.c_str(), file.c_str()) != 0 && errno != EEXIST) {
        status = fail_os(file.string());
    }
    ::unlink(temporary.c_str());
    return status;
}

std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

class SodiumProtection final : public DataProtection {
public:
    SodiumProtection(std::filesystem::path key_file, std::filesystem::path machine_id_file)
        : key_file_(std::move(key_file)), machine_id_file_(std::move(machine_id_file)) {}
    ~SodiumProtection() override { sodium_memzero(key_, sizeof key_); }

    Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain) override {
        auto ready = with_context(ensure_key(/*create=*/true), "data protection key");
        if (!ready) return fail(std::move(ready.error()));
        std::vector<uint8_t> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
        uint8_t* nonce = out.data();
        randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce, key_);
        return out;
    }

    Result<std::vector<uint8_t>> unprotect(std::span<const uint8_t> stored) override {
        // Reading another user's file must not create a key for this one.
        auto ready = with_context(ensure_key(/*create=*/false), "data protection key");
        if (!ready) return fail(std::move(ready.error()));
        constexpr size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
        if (stored.size() < kOverhead) return fail("protected data too short", ErrorKind::InvalidData);
        std::vector<uint8_t> plain(stored.size() - kOverhead);
        const uint8_t* nonce = stored.data();
        if (crypto_secretbox_open_easy(plain.data(), nonce + crypto_secretbox_NONCEBYTES,
                                       stored.size() - crypto_secretbox_NONCEBYTES, nonce, key_) != 0) {
            return fail("protected data is not this user's on this machine", ErrorKind::InvalidData);
        }
        return plain;
    }

private:
    // Loads the key on first use, creating the key file when create is set; a
    // failure is retried at the next call.
    Status ensure_key(bool create) {
        std::lock_guard lock(mutex_);
        if (have_key_) return {};
        if (sodium_init() < 0) return fail("libsodium initialisation failed");
        if (key_file_.empty()) return fail("no folder for the key (neither XDG_DATA_HOME nor HOME is set)");

        auto machine_id = read_regular_file(machine_id_file_, kMaxMachineIdBytes);
        if (!machine_id)
            return fail(std::move(machine_id.error()).context(machine_id_file_.string()).context("machine id"));
        const std::string id = trimmed(std::move(*machine_id));
        if (id.empty()) return fail(fmt::format("machine id: {} is empty", machine_id_file_.string()));

        std::error_code ec;
        if (!std::filesystem::exists(key_file_, ec)) {
            if (!create) return fail(fmt::format("{}: no key yet", key_file_.string()), ErrorKind::NotFound);
            if (auto created = create_key_file(key_file_); !created) return created;
        }
        // Anything but a regular file of the key's size (a FIFO, a device, a
        // folder) is an unreadable key, and reading it never waits.
        auto user_key = with_context(read_regular_file(key_file_, kKeyBytes), key_file_.string());
        if (!user_key) return fail(std::move(user_key.error()));
        if (user_key->size() != kKeyBytes) {
            sodium_memzero(user_key->data(), user_key->size());
            return fail(fmt::format("{}: not a {}-byte key", key_file_.string(), kKeyBytes), ErrorKind::InvalidData);
        }

        const std::string input = std::string(kDerivationLabel) + '\0' + id;
        crypto_generichash(key_, sizeof key_, reinterpret_cast<const uint8_t*>(input.data()), input.size(),
                           reinterpret_cast<const uint8_t*>(user_key->data()), kKeyBytes);
        sodium_memzero(user_key->data(), user_key->size());
        have_key_ = true;
        return {};
    }

    const std::filesystem::path key_file_;
    const std::filesystem::path machine_id_file_;
    std::mutex mutex_;  // guards the one-time loading of key_
    bool have_key_ = false;
    uint8_t key_[kKeyBytes] = {};
};

std::filesystem::path default_key_file() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home != nullptr && *data_home != '\0') return std::filesystem::path(data_home) / "vesko" / kKeyFileName;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".local" / "share" / "vesko" / kKeyFileName;
    }
    return {};
}

}  // namespace

std::unique_ptr<DataProtection> user_data_protection() {
    std::error_code ec;
    const bool modern = std::filesystem::exists(kMachineIdFile, ec);
    return std::make_unique<SodiumProtection>(default_key_file(), modern ? kMachineIdFile : kDbusMachineIdFile);
}

std::unique_ptr<DataProtection> sodium_data_protection(std::filesystem::path key_file,
                                                       std::filesystem::path machine_id_file) {
    return std::make_unique<SodiumProtection>(std::move(key_file), std::move(machine_id_file));
}

}  // namespace vesko
