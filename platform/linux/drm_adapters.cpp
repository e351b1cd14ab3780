#include "platform/linux/drm_adapters.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace vesko {

namespace fs = std::filesystem;

namespace {

// Larger than any EDID (256 blocks of 128 bytes) and any sysfs attribute we read.
constexpr std::streamsize kMaxAttributeBytes = 64 * 1024;

std::vector<uint8_t> read_attribute(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(kMaxAttributeBytes));
    in.read(reinterpret_cast<char*>(bytes.data()), kMaxAttributeBytes);
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

std::string read_text(const fs::path& path) {
    const auto bytes = read_attribute(path);
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// sysfs writes PCI ids as "0x10de".
uint32_t read_hex_id(const fs::path& path) {
    const std::string owned = read_text(path);
    std::string_view text = owned;
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// "card12" -> 12; "card0-HDMI-A-1" -> 0 with the connector part; anything else: none.
std::optional<unsigned> card_number(std::string_view name, bool& is_connector) {
    if (!name.starts_with("card")) return std::nullopt;
    name.remove_prefix(4);
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (ec != std::errc() || end == name.data()) return std::nullopt;
    const std::string_view rest(end, static_cast<size_t>(name.data() + name.size() - end));
    is_connector = !rest.empty();
    if (is_connector && (rest.size() < 2 || rest.front() != '-')) return std::nullopt;
    return number;
}

DrmAdapter read_adapter(const fs::path& card_dir, std::string card) {
    DrmAdapter a;
    a.card = std::move(card);
    const fs::path device = card_dir / "device";
    a.vendor_id = read_hex_id(device / "vendor");
    const uint32_t device_id = read_hex_id(device / "device");
    a.boot_vga = read_text(device / "boot_vga") == "1";
    std::error_code ec;
    std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
    if (ec) driver.clear();
    if (a.vendor_id != 0) {
        a.description = fmt::format("{} [{:04x}:{:04x}]", driver.empty() ? a.card : driver, a.vendor_id, device_id);
    } else {
        a.description = driver.empty() ? a.card : driver;
    }
    return a;
}

}  // namespace

std::vector<DrmAdapter> scan_drm_adapters(const fs::path& root) {
    std::map<unsigned, DrmAdapter> cards;
    std::multimap<unsigned, fs::path> connectors;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool is_connector = false;
        const auto number = card_number(name, is_connector);
        if (!number) continue;
        if (is_connector) {
            connectors.emplace(*number, it->path());
        } else {
            cards.emplace(*number, read_adapter(it->path(), name));
        }
    }
    for (const auto& [number, path] : connectors) {
        const auto card = cards.find(number);
        if (card == cards.end() || read_text(path / "status") != "connected") continue;
        auto edid = read_attribute(path / "edid");
        if (!edid.empty()) card->second.edids.push_back(std::move(edid));
    }
    std::vector<DrmAdapter> out;
    out.reserve(cards.size());
    for (auto& [number, adapter] : cards) out.push_back(std::move(adapter));
    return out;
}

const DrmAdapter* find_drm_adapter(std::span<const DrmAdapter> adapters, std::span<const uint8_t> edid,
                                   bool guess_without_edid) {
    if (!edid.empty()) {
        for (const auto& a : adapters) {
            for (const auto& e : a.edids) {
                if (std::ranges::equal(e, edid)) return &a;
            }
        }
    }
    if (!guess_without_edid) return nullptr;
    for (const auto& a : adapters) {
        if (a.boot_vga) return &a;
    }
    for (const auto& a : adapters) {
        if (a.vendor_id != 0) return &a;
    }
    return nullptr;
}

}  // namespace vesko
