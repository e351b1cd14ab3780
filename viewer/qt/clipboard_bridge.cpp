#include "viewer/qt/clipboard_bridge.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/clipboard_text.h"
#include "viewer/session/session_window_state.h"

namespace vesko {

QtClipboard::QtClipboard() {
    connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard) return;
        ++count_;
        if (on_change_) on_change_(QGuiApplication::clipboard()->ownsClipboard());
    });
}

Result<std::optional<std::string>> QtClipboard::read_text(size_t max_bytes) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (data == nullptr || !data->hasText()) return std::nullopt;
    QByteArray bytes = data->text().toUtf8();
    std::string text(bytes.constData(), std::min(static_cast<size_t>(bytes.size()), max_bytes));
    return text;
}

Status QtClipboard::write_text(std::string_view text) {
    QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                                          QClipboard::Clipboard);
    return {};
}

ClipboardBridge::ClipboardBridge(std::function<SessionWindowState*()> window) : window_(std::move(window)) {
    clipboard_.set_on_change([this](bool own) { on_local_change(own); });
}

std::optional<uint32_t> ClipboardBridge::write_host_text(std::string_view text) {
    auto seq = write_clipboard_text(clipboard_, text);
    if (!seq) return std::nullopt;
    return *seq;
}

void ClipboardBridge::on_local_change(bool own) {
    SessionWindowState* window = window_();
    if (window == nullptr) return;
    const uint32_t seq = clipboard_.change_count();
    if (seq == window->clipboard_seq) return;
    window->clipboard_seq = seq;
    // The window's own write of a host text: nothing goes back.
    if (own) return;
    // Without the grant the change is dropped, not kept for a later connection.
    if (!window->attached || !window->attached->host().clipboard || !window->clipboard_listening) return;
    auto text = read_clipboard_text(clipboard_);
    if (!text || !*text || (*text)->empty() || !window->attached) return;
    window->attached->control()->send_clipboard(**text);
}

}  // namespace vesko
