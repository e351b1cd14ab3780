#include "platform/clipboard_text.h"

#include <algorithm>
#include <utility>

#include "core/base/utf8.h"

namespace vesko {

namespace {

// Bytes of valid UTF-8 text that hold at most units UTF-16 units, ending on a character.
size_t utf16_prefix_bytes(std::string_view text, size_t units) {
    size_t bytes = 0;
    size_t used = 0;
    while (bytes < text.size()) {
        const auto lead = static_cast<uint8_t>(text[bytes]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const size_t need = length == 4 ? 2 : 1;  // beyond U+FFFF: a surrogate pair
        if (used + need > units) break;
        used += need;
        bytes += length;
    }
    return std::min(bytes, text.size());
}

}  // namespace

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

Result<std::optional<std::string>> read_clipboard_text(Clipboard& clipboard) {
    auto raw = clipboard.read_text(kClipboardReadBytes);
    if (!raw) return fail(std::move(raw.error()));
    if (!*raw) return std::nullopt;
    std::string_view bytes = **raw;
    bytes = bytes.substr(0, bytes.find('\0'));
    std::string text = utf8_lossy(bytes);
    text.resize(utf16_prefix_bytes(text, kClipboardReadUnits));
    return crlf_to_lf(text);
}

Result<uint32_t> write_clipboard_text(Clipboard& clipboard, std::string_view text) {
    if (auto written = clipboard.write_text(crlf_to_lf(text)); !written) return fail(std::move(written.error()));
    return clipboard.change_count();
}

}  // namespace vesko
