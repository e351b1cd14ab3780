// A host for viewer tests: listens on loopback, takes one viewer connection,
// reads its Hello, answers as scripted and then records every control frame the
// viewer sends, while the test sends host messages of its own.
//
// Only the control connection lives here. A test that needs the host's media
// side binds that separately (scripted_media_host.h) and puts its UDP port into
// the script's HelloAck.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/channel.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/protocol/messages.h"
#include "core/protocol/wire.h"

namespace vesko::testing {

using namespace std::chrono_literals;

// How the host answers the viewer's Hello.
struct HostScript {
    enum class Reply {
        Accept,  // `ack`
        Reject,  // the status byte `status` alone, as a Mac host sends it
        Raw,     // `raw` as one frame, whatever its type and payload
        Silent,  // nothing; the test may write bytes itself with send_raw
        Hangup,  // closes the connection
    };
    Reply reply = Reply::Accept;
    HelloAck ack = default_ack();
    uint8_t status = kStatusWrongPassword;
    Frame raw;

    // Token 0x51E55; 1920x1080 at 60 fps and 20000 kbit/s, H.264; audio,
    // clipboard and telemetry; display 1 of two; host "scripted-host"; a
    // Windows host. udp_port 0: nothing listens for datagrams.
    static HelloAck default_ack();
};

class ScriptedHost {
public:
    // Listens on 127.0.0.1 at a free port and waits for one viewer on its own thread.
    static Result<std::unique_ptr<ScriptedHost>> start(HostScript script = {});
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;
    // Shuts both sockets down and joins the host's thread.
    ~ScriptedHost();

    uint16_t port() const { return port_; }

    // The viewer's Hello, once it has arrived; none on timeout or when it did not decode.
    std::optional<Hello> wait_hello(std::chrono::milliseconds timeout = 5s);

    // Writes to the connected viewer (after its Hello).
    Status send(uint8_t type, ByteView payload);
    template <class M>
    Status send_message(const M& message) {
        auto frame = encode_frame(message);
        if (!frame) return fail(std::move(frame.error()));
        return send_raw(*frame);
    }
    Status send_raw(ByteView bytes);

    // The next frame the viewer sent after its Hello; none on timeout or once the
    // viewer has gone and every recorded frame was taken.
    std::optional<Frame> next_frame(std::chrono::milliseconds timeout = 5s);
    // The keys the viewer sent from now until it is gone ("down 0x2a", "up 0x1e",
    // "ReleaseAll"), every other frame left out; stops at the first wait longer
    // than timeout.
    std::vector<std::string> keys_until_gone(std::chrono::milliseconds timeout = 5s);
    // Whether the viewer closed or shut down its side within timeout (the
    // recorded frames are kept for next_frame).
    bool wait_viewer_gone(std::chrono::milliseconds timeout = 5s);

    // Shuts the connection down in both directions and closes it: the viewer's
    // reader sees the end, its writer a reset.
    void close_connection();

private:
    ScriptedHost() = default;
    void run(const Sender<Frame>& frames);
    void answer(Socket& conn);
    void mark_gone();

    HostScript script_;
    Socket listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};

    // Guards conn_, hello_, hello_seen_ and viewer_gone_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Socket> conn_;
    std::optional<Hello> hello_;
    bool hello_seen_ = false;
    bool viewer_gone_ = false;

    Receiver<Frame> frames_rx_;  // the sending end belongs to the host's thread
    Thread thread_;
};

}  // namespace vesko::testing
