#include "viewer/qt/host_cursor.h"

#include <cstring>

#include <QImage>
#include <QPixmap>
#include <QWindow>

#include "viewer/input/mouse_machine.h"
#include "viewer/session/session_window_state.h"

namespace vesko {

QCursor cursor_from_scaled(const ScaledCursor& cursor, double device_pixel_ratio) {
    const int w = static_cast<int>(cursor.width);
    const int h = static_cast<int>(cursor.height);
    // ARGB32 is B, G, R, A in memory on this byte order: the shape's rows as they are.
    QImage straight(w, h, QImage::Format_ARGB32);
    const size_t row = size_t{cursor.width} * 4;
    for (int y = 0; y < h; ++y) {
        std::memcpy(straight.scanLine(y), cursor.pixels.data() + static_cast<size_t>(y) * row, row);
    }
    QPixmap pixmap = QPixmap::fromImage(straight.convertToFormat(QImage::Format_ARGB32_Premultiplied));
    // The shape is in device pixels already.
    pixmap.setDevicePixelRatio(device_pixel_ratio);
    return QCursor(pixmap, static_cast<int>(cursor.hot_x / device_pixel_ratio),
                   static_cast<int>(cursor.hot_y / device_pixel_ratio));
}

void HostCursor::apply(const SessionWindowState& window) {
    if (frame_shape_) {
        if (shown_ == Shown::Frame && video_.cursor().shape() == *frame_shape_) return;
        shown_ = Shown::Frame;
        shown_shape_.reset();
        video_.setCursor(*frame_shape_);
        return;
    }
    const auto [cw, ch] = window.view.video_client_size();
    CursorSituation situation;
    situation.game_mode = window.game_mode;
    situation.cursor_in_video = window.params.settings.cursor_in_video;
    situation.cursor_id = window.events.cursor_id;
    situation.client_width = cw;
    situation.client_height = ch;
    // The cursor is scaled as the picture is: by the size of the stream being shown.
    const PointerGeometry shown = pointer_geometry(cw, ch, window.shared->stream_size.load(), window.negotiated_size);
    situation.stream_width = shown.stream_width;
    situation.stream_height = shown.stream_height;
    const auto found = window.events.cursor_shapes.find(window.events.cursor_id);
    const HostCursorShape* shape = found != window.events.cursor_shapes.end() ? &found->second : nullptr;
    const CursorChoice choice = scaler_.cursor_for_host_shape(situation, shape);

    if (std::holds_alternative<NoCursor>(choice)) {
        if (shown_ == Shown::Blank) return;
        shown_ = Shown::Blank;
        shown_shape_.reset();
        video_.setCursor(Qt::BlankCursor);
    } else if (std::holds_alternative<ArrowCursor>(choice)) {
        if (shown_ == Shown::Arrow) return;
        shown_ = Shown::Arrow;
        shown_shape_.reset();
        video_.setCursor(Qt::ArrowCursor);
    } else {
        const auto& scaled = std::get<std::shared_ptr<const ScaledCursor>>(choice);
        if (shown_ == Shown::Shape && shown_shape_ == scaled) return;
        shown_ = Shown::Shape;
        shown_shape_ = scaled;
        video_.setCursor(cursor_from_scaled(*scaled, video_.devicePixelRatio()));
    }
}

}  // namespace vesko
