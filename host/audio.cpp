#include "host/audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/log/logs.h"
#include "core/protocol/datagrams.h"

namespace vesko {

namespace {

constexpr uint64_t kDrainPeriodUs = 3'000;
constexpr size_t kPacketSamples = size_t{kAudioFramesPerPacket} * kAudioChannels;  // 480

float sample_at(const uint8_t* p, SampleKind kind) {
    switch (kind) {
        case SampleKind::Float32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case SampleKind::Pcm16: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return static_cast<float>(v) * (1.0f / 32768.0f);
        }
        case SampleKind::Pcm32: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
    }
    return 0.0f;
}

size_t sample_bytes(SampleKind kind) { return kind == SampleKind::Pcm16 ? 2 : 4; }

int16_t to_i16(float v) {
    v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<int16_t>(v);  // truncates toward zero
}

}  // namespace

AudioResampler::AudioResampler(uint32_t source_rate) : step_(static_cast<double>(source_rate) / 48000.0) {
    output_.reserve(960);
}

void AudioResampler::append(const LoopbackFormat& format, const LoopbackPacket& packet) {
    if (packet.frames == 0 || format.channels == 0) return;
    if (packet.silent) {
        input_.insert(input_.end(), packet.frames, {0.0f, 0.0f});
        return;
    }
    const size_t stride = static_cast<size_t>(format.channels) * sample_bytes(format.kind);
    const size_t frames = std::min<size_t>(packet.frames, packet.data.size() / stride);
    const size_t right = format.channels > 1 ? sample_bytes(format.kind) : 0;
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* f = packet.data.data() + i * stride;
        input_.emplace_back(sample_at(f, format.kind), sample_at(f + right, format.kind));
    }
}

void AudioResampler::append_frames(std::span<const std::pair<float, float>> frames) {
    input_.insert(input_.end(), frames.begin(), frames.end());
}

void AudioResampler::resample() {
    const size_t n = input_.size();
    const auto more = [&] {
        if (static_cast<double>(n) > position_ + 1) return true;
        return step_ == 1.0 && static_cast<size_t>(std::floor(position_)) < n;
    };
    while (more()) {
        const auto i = static_cast<size_t>(std::floor(position_));
        const auto& cur = input_[i];
        const auto& next = i + 1 < n ? input_[i + 1] : input_[i];
        const float t = static_cast<float>(position_ - static_cast<double>(i));
        output_.push_back(to_i16(cur.first + (next.first - cur.first) * t));
        output_.push_back(to_i16(cur.second + (next.second - cur.second) * t));
        position_ += step_;
    }
    const size_t consumed = std::min(static_cast<size_t>(std::floor(position_)), n);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
    position_ -= static_cast<double>(consumed);
}

std::vector<Bytes> take_audio_packets(std::vector<int16_t>& samples, uint64_t now_us, std::atomic<uint64_t>& seq,
                                      uint32_t token) {
    std::vector<Bytes> out;
    size_t taken = 0;
    while (samples.size() - taken >= kPacketSamples) {
        const uint64_t waiting_frames = (samples.size() - taken) / 2;
        const uint64_t behind_us = waiting_frames * 1'000'000 / kAudioSampleRate;
        AudioPacket p;
        p.seq = static_cast<uint32_t>(seq.fetch_add(1) + 1);
        p.capture_time_us = now_us > behind_us ? now_us - behind_us : 0;
        p.sample_rate = kAudioSampleRate;
        p.channels = kAudioChannels;
        p.frames = kAudioFramesPerPacket;
        // Samples go on the wire little-endian, as this machine keeps them.
        p.samples = ByteView(reinterpret_cast<const uint8_t*>(samples.data() + taken), kPacketSamples * 2);
        out.push_back(encode_audio_packet(token, p));
        taken += kPacketSamples;
    }
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
    return out;
}

namespace {

// One capture attempt; success means the session stopped.
Status capture_attempt(const AudioSessionLink& link, const LoopbackOpener& open, TimeSource& time) {
    auto opened = open();
    if (!opened) return fail(std::move(opened.error()));
    LoopbackCapture& capture = **opened;
    const LoopbackFormat format = capture.format();
    if (format.rate == 0 || format.channels == 0) {
        return fail(fmt::format("unsupported mix format {} Hz, {} ch", format.rate, format.channels));
    }
    log_line(fmt::format("audio: loopback {} Hz, {} ch", format.rate, format.channels));
    AudioResampler resampler(format.rate);
    std::vector<LoopbackPacket> packets;
    while (!link.stopped()) {
        time.sleep_us(kDrainPeriodUs);
        packets.clear();
        if (auto s = capture.drain(packets); !s) return s;
        for (const auto& p : packets) resampler.append(format, p);
        resampler.resample();
        for (auto& datagram : take_audio_packets(resampler.output(), now_micros(), *link.seq, link.token)) {
            link.queue(std::move(datagram));
        }
    }
    return {};
}

}  // namespace

void loopback_capture_loop(const AudioSessionLink& link, const LoopbackOpener& open, TimeSource& time) {
    while (!link.stopped()) {
        auto attempt = capture_attempt(link, open, time);
        if (attempt || link.stopped()) return;
        log_line(fmt::format("audio capture: {:#}", attempt.error()));
        for (int i = 0; i < 10; ++i) {
            if (link.stopped()) return;
            time.sleep_us(100'000);
        }
    }
}

}  // namespace vesko
