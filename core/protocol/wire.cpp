#include "core/protocol/wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

#include "core/base/utf8.h"

namespace vesko {

void ByteWriter::put_u16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
}

void ByteWriter::put_u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::put_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void ByteWriter::put_str8(std::string_view text) {
    const size_t n = utf8_floor(text, 255);
    put_u8(static_cast<uint8_t>(n));
    put_bytes(text.substr(0, n));
}

void ByteWriter::write_display_list(std::span<const DisplayInfo> displays) {
    const size_t count = std::min<size_t>(displays.size(), 255);
    put_u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const DisplayInfo& d = displays[i];
        put_u32(d.id);
        put_u16(d.width);
        put_u16(d.height);
        put_u8(d.primary ? 1 : 0);
        put_str8(d.name);
    }
}

void ByteWriter::write_udp_header(uint8_t kind, uint8_t flags, uint32_t token) {
    put_u8(kUdpMagic0);
    put_u8(kUdpMagic1);
    put_u8(kind);
    put_u8(flags);
    put_u32(token);
}

ByteWriter writer_with_capacity(size_t capacity) {
    Bytes bytes;
    bytes.reserve(capacity);
    return ByteWriter(std::move(bytes));
}

namespace {

template <class T>
std::optional<T> read_le(ByteView data, size_t& pos) {
    if (data.size() - pos < sizeof(T)) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(data[pos + i]) << (8 * i));
    pos += sizeof(T);
    return v;
}

}  // namespace

std::optional<uint8_t> ByteReader::get_u8() { return read_le<uint8_t>(data_, pos_); }
std::optional<uint16_t> ByteReader::get_u16() { return read_le<uint16_t>(data_, pos_); }
std::optional<uint32_t> ByteReader::get_u32() { return read_le<uint32_t>(data_, pos_); }
std::optional<uint64_t> ByteReader::get_u64() { return read_le<uint64_t>(data_, pos_); }

std::optional<ByteView> ByteReader::get_bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView view = data_.subspan(pos_, n);
    pos_ += n;
    return view;
}

ByteView ByteReader::get_rest() {
    ByteView view = data_.subspan(pos_);
    pos_ = data_.size();
    return view;
}

std::optional<std::string> ByteReader::get_str8() {
    const size_t start = pos_;
    auto n = get_u8();
    if (!n) return std::nullopt;
    auto bytes = get_bytes(*n);
    if (!bytes) {
        pos_ = start;
        return std::nullopt;
    }
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::vector<DisplayInfo>> ByteReader::read_display_list() {
    const size_t start = pos_;
    auto count = get_u8();
    if (!count) return std::nullopt;
    std::vector<DisplayInfo> list;
    list.reserve(*count);
    for (unsigned i = 0; i < *count; ++i) {
        DisplayInfo d;
        auto id = get_u32();
        auto width = get_u16();
        auto height = get_u16();
        auto primary = get_u8();
        auto name = get_str8();
        if (!id || !width || !height || !primary || !name) {
            pos_ = start;
            return std::nullopt;
        }
        d.id = *id;
        d.width = *width;
        d.height = *height;
        d.primary = *primary != 0;
        d.name = std::move(*name);
        list.push_back(std::move(d));
    }
    return list;
}

std::optional<UdpHeader> read_udp_header(ByteReader& reader) {
    auto magic = reader.get_u16();
    if (!magic || *magic != kUdpMagic) return std::nullopt;
    auto kind = reader.get_u8();
    auto flags = reader.get_u8();
    auto token = reader.get_u32();
    if (!kind || !flags || !token) return std::nullopt;
    return UdpHeader{*kind, *flags, *token};
}

Result<Bytes> build_frame(uint8_t type, ByteView payload) {
    if (payload.size() > kMaxPayload) return fail(std::string(kBadMessageLength), ErrorKind::InvalidData);
    ByteWriter w = writer_with_capacity(kFrameHeaderBytes + payload.size());
    w.put_u32(static_cast<uint32_t>(payload.size() + 1));
    w.put_u8(type);
    w.put_bytes(payload);
    return w.take();
}

Status send_all(int fd, ByteView bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        if (n == 0) return fail(std::string(kFailedToWrite), ErrorKind::WriteZero);
        sent += static_cast<size_t>(n);
    }
    return {};
}

Result<short> poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& cancel) {
    for (;;) {
        if (cancel && cancel()) return fail(cancelled_error());
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return short{0};
        // Rounded up, so a wait never ends just short of the deadline; long waits in steps,
        // short ones while someone may cancel.
        const int64_t step = cancel ? kCancelCheck.count() : 60'000;
        const auto ms = std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), step);
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno());
        }
        if (ready > 0) return p.revents;
    }
}

namespace {

// When a read must be done by; a cancel test that turns true ends it early.
struct ReadBy {
    std::chrono::steady_clock::time_point at;
    const std::function<bool()>& cancel;
};
using Deadline = std::optional<ReadBy>;

// Receives exactly out.size() bytes, all before deadline when there is one; a closed or
// shut-down peer is "failed to fill whole buffer".
Status recv_exact(int fd, std::span<uint8_t> out, const Deadline& deadline) {
    size_t got = 0;
    while (got < out.size()) {
        if (deadline) {
            auto readable = poll_until(fd, POLLIN, deadline->at, deadline->cancel);
            if (!readable) return fail(std::move(readable.error()));
            if (*readable == 0) return fail(Error::from_os(ETIMEDOUT));
        }
        const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, deadline ? MSG_DONTWAIT : 0);
        if (n < 0) {
            if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            if (errno == ESHUTDOWN) return fail(std::string(kFailedToFill), ErrorKind::UnexpectedEof);
            return fail(Error::from_errno());
        }
        if (n == 0) return fail(std::string(kFailedToFill), ErrorKind::UnexpectedEof);
        got += static_cast<size_t>(n);
    }
    return {};
}

Result<Frame> read_frame(int fd, const Deadline& deadline) {
    uint8_t len_bytes[4];
    if (auto s = recv_exact(fd, len_bytes, deadline); !s) return fail(std::move(s.error()));
    const uint32_t len = static_cast<uint32_t>(len_bytes[0]) | static_cast<uint32_t>(len_bytes[1]) << 8 |
                         static_cast<uint32_t>(len_bytes[2]) << 16 | static_cast<uint32_t>(len_bytes[3]) << 24;
    if (len == 0 || len > kMaxFrameLength) return fail(std::string(kBadMessageLength), ErrorKind::InvalidData);
    Bytes buf(len, 0);
    if (auto s = recv_exact(fd, buf, deadline); !s) return fail(std::move(s.error()));
    Frame frame;
    frame.type = buf[0];
    // The payload stays in the one buffer: move it down over the type byte.
    std::memmove(buf.data(), buf.data() + 1, len - 1);
    buf.resize(len - 1);
    frame.payload = std::move(buf);
    return frame;
}

}  // namespace

Result<Frame> read_msg(int fd) { return read_frame(fd, std::nullopt); }

Result<Frame> read_msg_by(int fd, std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancel) {
    return read_frame(fd, ReadBy{deadline, cancel});
}

Error cancelled_error() { return Error(std::string(kCancelled), ErrorKind::Cancelled); }

Status write_msg(int fd, uint8_t type, ByteView payload) {
    auto frame = build_frame(type, payload);
    if (!frame) return fail(std::move(frame.error()));
    return send_all(fd, *frame);
}

}  // namespace vesko
