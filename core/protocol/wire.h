// The byte-level codec both roles speak: little-endian writer and reader, str8
// texts, display lists, control frames over TCP and the UDP datagram header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace vesko {

// A control frame's L (type byte + payload) lies in 1 ..= kMaxFrameLength.
inline constexpr uint32_t kMaxFrameLength = 1'048'576;
inline constexpr size_t kMaxPayload = kMaxFrameLength - 1;
inline constexpr size_t kFrameHeaderBytes = 5;  // u32 length + type byte
inline constexpr size_t kUdpHeaderBytes = 8;
inline constexpr uint8_t kUdpMagic0 = 0x53;  // 'S'
inline constexpr uint8_t kUdpMagic1 = 0x4C;  // 'L'
inline constexpr uint16_t kUdpMagic = 0x4C53;

inline constexpr std::string_view kBadMessageLength = "bad message length";
inline constexpr std::string_view kFailedToFill = "failed to fill whole buffer";
inline constexpr std::string_view kCancelled = "cancelled";
// How often a blocking wait that can be cancelled looks at its flag.
inline constexpr std::chrono::milliseconds kCancelCheck{50};
inline constexpr std::string_view kFailedToWrite = "failed to write whole buffer";

// One display as a host lists it to viewers.
struct DisplayInfo {
    std::string name;
    uint32_t id = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    bool primary = false;

    bool operator==(const DisplayInfo&) const = default;
};

// A growable little-endian byte buffer; it never fails except on memory exhaustion.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(Bytes bytes) : buf_(std::move(bytes)) {}

    void put_u8(uint8_t v) { buf_.push_back(v); }
    void put_u16(uint16_t v);
    void put_u32(uint32_t v);
    void put_u64(uint64_t v);
    void put_bytes(ByteView bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
    void put_bytes(std::string_view bytes) {
        put_bytes(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    }
    // u8 length (at most 255, cut back to a character boundary), then the bytes.
    void put_str8(std::string_view text);
    // u8 count (at most 255 entries), each u32 id, u16 width, u16 height, u8 primary, str8 name.
    void write_display_list(std::span<const DisplayInfo> displays);
    // "S", "L", kind, flags, u32 token.
    void write_udp_header(uint8_t kind, uint8_t flags, uint32_t token);

    size_t size() const { return buf_.size(); }
    const Bytes& bytes() const { return buf_; }
    Bytes& bytes() { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    Bytes buf_;
};

ByteWriter writer_with_capacity(size_t capacity);

// Reads from a borrowed buffer. A read that needs more bytes than remain gives
// none and leaves the position unchanged.
class ByteReader {
public:
    explicit ByteReader(ByteView data, size_t pos = 0) : data_(data), pos_(pos) {}

    std::optional<uint8_t> get_u8();
    std::optional<uint16_t> get_u16();
    std::optional<uint32_t> get_u32();
    std::optional<uint64_t> get_u64();
    std::optional<ByteView> get_bytes(size_t n);
    ByteView get_rest();
    // Invalid UTF-8 becomes U+FFFD; only missing bytes make it none.
    std::optional<std::string> get_str8();
    // None when any field of any entry is missing.
    std::optional<std::vector<DisplayInfo>> read_display_list();

    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }

private:
    ByteView data_;
    size_t pos_;
};

// One control message as read off the connection.
struct Frame {
    uint8_t type = 0;
    Bytes payload;
};

// The whole frame in one buffer: u32 (payload + 1), type, payload. Refuses a
// payload the reader on the other side would reject.
Result<Bytes> build_frame(uint8_t type, ByteView payload);

// Sends all of bytes on a connected stream socket (no SIGPIPE).
Status send_all(int fd, ByteView bytes);

// Blocks until one whole control frame has arrived.
Result<Frame> read_msg(int fd);
// One whole control frame that must have arrived by deadline, else the system's timeout
// error: the deadline holds for the whole frame, so a peer that trickles bytes cannot
// stretch it. A cancel test that turns true (another thread's stop flag) ends the wait
// within kCancelCheck with cancelled_error().
Result<Frame> read_msg_by(int fd, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& cancel = {});
// What a wait ended by its cancel flag fails with: "cancelled", ErrorKind::Cancelled.
Error cancelled_error();
// Waits for events (POLLIN, POLLOUT) on fd until deadline: the events seen, or 0 once the
// deadline has passed. A cancel test that turns true ends the wait within kCancelCheck
// with cancelled_error().
Result<short> poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& cancel = {});
// Writes one whole control frame.
Status write_msg(int fd, uint8_t type, ByteView payload);

// The 8-byte header that opens every datagram.
struct UdpHeader {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint32_t token = 0;
};
// None for a datagram that is not ours (shorter than 8 bytes, or without the magic).
std::optional<UdpHeader> read_udp_header(ByteReader& reader);

inline ByteView as_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

}  // namespace vesko
