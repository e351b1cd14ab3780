#include "viewer/modes/headless.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/parse.h"
#include "core/base/saturate.h"
#include "core/base/utf8.h"
#include "core/protocol/messages.h"
#include "core/viewer/audio_jitter.h"
#include "core/viewer/session_stats.h"
#include "core/viewer/viewer_session.h"

namespace vesko {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFrameWait = std::chrono::milliseconds(50);
constexpr auto kEventWaitAfterFrames = std::chrono::milliseconds(500);
constexpr auto kViewportDelay = std::chrono::seconds(3);
constexpr size_t kAudioDrainSamples = 960;
constexpr size_t kDumpBufferBytes = 8 * 1024;

void write_stderr_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// A file written through an 8 KiB buffer; errors carry the system's text.
class DumpWriter {
public:
    static Result<DumpWriter> create(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return fail(Error::from_errno());
        DumpWriter w;
        w.file_.reset(f);
        w.buffer_ = std::make_unique<char[]>(kDumpBufferBytes);
        std::setvbuf(f, w.buffer_.get(), _IOFBF, kDumpBufferBytes);
        return w;
    }
    Status write(ByteView bytes) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) return fail(Error::from_errno());
        return {};
    }
    Status flush() {
        if (std::fflush(file_.get()) != 0) return fail(Error::from_errno());
        return {};
    }

private:
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<char[]> buffer_;  // outlives the stream (declared first, destroyed last)
    std::unique_ptr<FILE, Closer> file_;
};

// The end message an event sets, if it is one that ends the run.
std::optional<std::string> end_message_of(const SessionEvent& event) {
    if (const auto* ended = std::get_if<SessionEvent::HostEnded>(&event.kind)) {
        return std::string(host_end_text(ended->reason));
    }
    if (const auto* closed = std::get_if<SessionEvent::Closed>(&event.kind)) return closed->message;
    return std::nullopt;
}

}  // namespace

size_t char_count(std::string_view text) {
    size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string clipboard_preview(std::string_view text) {
    std::string out = "\"";
    size_t chars = 0;
    for (size_t i = 0; i < text.size() && chars < 40;) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        if (c >= 0xF0)
            len = 4;
        else if (c >= 0xE0)
            len = 3;
        else if (c >= 0xC0)
            len = 2;
        len = std::min(len, text.size() - i);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.append(text.substr(i, len));
        }
        i += len;
        ++chars;
    }
    out += "\"";
    return out;
}

std::string_view host_end_text(uint8_t reason) {
    if (reason == SessionEnd::kReplaced) return "另一台设备连接了被控端，本会话已被顶替";
    if (reason == SessionEnd::kDisconnectedOnHost) return "被控端那边断开了连接";
    return "被控端结束了会话";
}

std::optional<std::pair<uint32_t, uint32_t>> parse_test_viewport(std::string_view text) {
    const size_t x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = parse_unsigned<uint32_t>(text.substr(0, x));
    auto h = parse_unsigned<uint32_t>(text.substr(x + 1));
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
}

namespace {

// One run of the headless loop: its counters, its timers and what ends it.
class HeadlessRun {
public:
    HeadlessRun(ViewerSession& session, const HeadlessOptions& options, LineSink out, std::optional<DumpWriter> dump)
        : session_(session),
          options_(options),
          out_(std::move(out)),
          dump_(std::move(dump)),
          stats_(*session.stats),
          audio_(*session.audio),
          start_(Clock::now()),
          last_line_(start_),
          audio_packets_at_line_(audio_.packets()),
          drain_(kAudioDrainSamples) {}

    // Runs passes until the time limit, an end message or the end of the frame
    // stream; an error is one of the dump file.
    Status run() {
        for (;;) {
            const auto now = Clock::now();
            if (time_is_up(now)) break;
            drain_events();
            if (end_message_) break;
            viewport_step(now);
            auto frame = session_.frames.recv_timeout(kFrameWait);
            if (frame) {
                if (auto s = take_frame(*frame); !s) return s;
            } else if (frame.error() == RecvError::Disconnected) {
                wait_for_end_message();
                break;
            }
            drain_sound();
            statistics_line();
        }
        return finish();
    }

private:
    bool time_is_up(Clock::time_point now) const {
        return options_.seconds &&
               static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count()) >=
                   *options_.seconds;
    }

    void drain_events() {
        while (auto event = session_.events.try_recv()) handle_event(*event);
    }

    void handle_event(const SessionEvent& event) {
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, SessionEvent::CursorShape>) {
                    out_(fmt::format("cursor shape {:08x} {}x{} hot=({},{})", e.id, e.width, e.height, e.hot_x,
                                     e.hot_y));
                } else if constexpr (std::is_same_v<E, SessionEvent::Clipboard>) {
                    out_(fmt::format("clipboard from host: {} chars: {}", char_count(e.text),
                                     clipboard_preview(e.text)));
                } else if constexpr (std::is_same_v<E, SessionEvent::StreamTargets>) {
                    out_(fmt::format("stream targets rev={} reason={} fps={} kbps={}", e.revision, e.reason, e.fps,
                                     e.kbps));
                }
            },
            event.kind);
        // The host's SessionEnd is followed by the connection's close; when both are
        // drained in one pass, the first is the one that says why.
        if (end_message_) return;
        if (auto msg = end_message_of(event)) end_message_ = std::move(msg);
    }

    // Sends VESKO_TEST_VIEWPORT once, 3 s into the run; a missing or malformed
    // value sends nothing and is not looked at again.
    void viewport_step(Clock::time_point now) {
        if (viewport_done_ || now - start_ < kViewportDelay) return;
        viewport_done_ = true;
        const char* env = std::getenv("VESKO_TEST_VIEWPORT");
        if (env == nullptr || !utf8_valid(env)) return;
        const auto vp = parse_test_viewport(env);
        if (!vp) return;
        out_(fmt::format("sending viewport {}x{}", vp->first, vp->second));
        session_.control->send_control(msg_type::kViewport,
                                       encode(Viewport{saturate_u16(vp->first), saturate_u16(vp->second)}));
    }

    Status take_frame(const VideoFrame& frame) {
        const uint64_t pending = stats_.pending_resize.load();
        if (auto resize = unpack_pending_resize(pending);
            resize && frame.keyframe && resize_reached(*resize, frame.frame_id)) {
            out_(fmt::format("stream now {}x{} from keyframe {}", resize->width, resize->height, frame.frame_id));
            stats_.clear_pending_resize(pending);
        }
        ++frames_;
        if (frame.keyframe) ++keyframes_;
        if (frame.capture_time) {
            const uint64_t t = now_micros();
            stats_.record_end_to_end(t > *frame.capture_time ? t - *frame.capture_time : 0);
        }
        stats_.frames_presented.fetch_add(1);
        stats_.report_presented.fetch_add(1);
        if (dump_) {
            if (auto s = dump_->write(frame.data); !s) {
                dump_.reset();
                return s;
            }
        }
        return {};
    }

    // The receive thread has ended: wait for the reason, if one comes.
    void wait_for_end_message() {
        for (;;) {
            auto event = session_.events.recv_timeout(kEventWaitAfterFrames);
            if (!event) return;
            if (auto msg = end_message_of(*event)) {
                end_message_ = std::move(msg);
                return;
            }
        }
    }

    // Throws away what the sound buffer holds beyond 20 ms.
    void drain_sound() {
        const auto format = audio_format(audio_);
        if (!format) return;
        const uint64_t per_ms = static_cast<uint64_t>(format->sample_rate) * format->channels / 1000;
        // A pull that takes nothing (the format changed under us) ends the drain.
        while (per_ms >= 1 && audio_.queued_samples() / per_ms >= 21) {
            if (audio_pull(audio_, drain_, 0) == 0) break;
        }
    }

    void statistics_line() {
        const auto now = Clock::now();
        if (now - last_line_ < std::chrono::seconds(1)) return;
        const double e = std::chrono::duration<double>(now - last_line_).count();
        last_line_ = now;
        const StatsSnapshot s = stats_snapshot(stats_);
        const uint64_t packets = audio_.packets();
        const uint64_t a = packets - audio_packets_at_line_;
        audio_packets_at_line_ = packets;
        out_(fmt::format(
            "{:5.1f} fps  {:6.1f} Mbit/s  采集→收齐 {:5.2f} ms (max {:5.2f})  rtt {:4.2f} ms  重传 {} 丢帧 {} "
            "关键帧请求 {}  音频包 {}/s 丢 {}",
            static_cast<double>(s.frames_assembled) / e, static_cast<double>(s.bytes_received) * 8 / e / 1e6,
            s.transfer_ms, s.e2e_max_ms, s.rtt_ms, s.nacks_sent, s.frames_dropped, s.keyframe_requests, a,
            audio_.lost_packets()));
    }

    // No "received" line when the dump's last flush fails.
    Status finish() {
        if (dump_) {
            if (auto s = dump_->flush(); !s) return s;
        }
        out_(fmt::format("received {} frames ({} keyframes)", frames_, keyframes_));
        dump_.reset();
        if (end_message_) out_(*end_message_);
        return {};
    }

    ViewerSession& session_;
    const HeadlessOptions& options_;
    const LineSink out_;
    std::optional<DumpWriter> dump_;
    SessionStats& stats_;
    AudioJitterBuffer& audio_;
    const Clock::time_point start_;
    Clock::time_point last_line_;
    uint64_t frames_ = 0;
    uint64_t keyframes_ = 0;
    uint64_t audio_packets_at_line_;
    bool viewport_done_ = false;
    std::optional<std::string> end_message_;
    std::vector<int16_t> drain_;
};

}  // namespace

Status run_headless(ViewerSession session, const HeadlessOptions& options, const LineSink& sink) {
    std::optional<DumpWriter> dump;
    if (options.dump) {
        auto created = DumpWriter::create(*options.dump);
        if (!created) return fail(std::move(created.error()));
        dump = std::move(*created);
    }
    HeadlessRun run(session, options, sink ? sink : LineSink(write_stderr_line), std::move(dump));
    if (auto s = run.run(); !s) return s;
    session.close();
    return {};
}

}  // namespace vesko
