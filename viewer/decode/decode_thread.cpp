#include "viewer/decode/decode_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/thread.h"

namespace vesko {

namespace {

// How often a waiting call asks give_up.
constexpr auto kGiveUpLook = std::chrono::milliseconds(8);
// How long a call may still finish once give_up has said yes: a decoder that is only slow
// (a loaded machine, a sanitizer build) ends its call, and only a stuck one is left behind.
constexpr auto kAbandonGrace = std::chrono::milliseconds(250);

// One call handed to the decode thread. It owns its input and its result, since an
// abandoned call finishes (if ever) after its caller is gone.
struct DecodeCall {
    enum class Kind { Input, Output, Flush };
    Kind kind = Kind::Input;
    std::vector<uint8_t> access_unit;
    int64_t sample_time = 0;
    std::optional<Result<DecoderInputStatus>> input;
    std::optional<Result<DecoderOutputEvent>> output;
};

// What the caller and the decode thread share.
struct DecodeDesk {
    std::mutex mutex;  // guards every member below
    std::condition_variable changed;
    std::shared_ptr<DecodeCall> call;  // waiting for the decode thread, or in its hands
    bool busy = false;                 // the decode thread is inside the decoder
    bool done = false;                 // call has its result
    bool closing = false;              // the caller is gone: end after the call in hand
};

void run_call(DecoderTransform& decoder, DecodeCall& call) {
    switch (call.kind) {
        case DecodeCall::Kind::Input: call.input = decoder.process_input(call.access_unit, call.sample_time); break;
        case DecodeCall::Kind::Output: call.output = decoder.process_output(); break;
        case DecodeCall::Kind::Flush: decoder.flush(); break;
    }
}

// The decode thread's body: calls until closing, then the decoder goes here too, since
// destroying a decoder can block as its calls do.
void serve_calls(const std::shared_ptr<DecodeDesk>& desk, std::unique_ptr<DecoderTransform> decoder) {
    std::unique_lock lock(desk->mutex);
    for (;;) {
        desk->changed.wait(lock, [&] { return desk->closing || (desk->call && !desk->busy && !desk->done); });
        if (desk->closing) break;
        std::shared_ptr<DecodeCall> call = desk->call;
        desk->busy = true;
        lock.unlock();
        run_call(*decoder, *call);
        lock.lock();
        desk->busy = false;
        desk->done = true;
        desk->changed.notify_all();
    }
    lock.unlock();
    decoder.reset();
}

Error abandoned_error() { return Error("the decoder did not return and was left behind"); }

class DecodeThreadTransform final : public DecoderTransform {
public:
    DecodeThreadTransform(std::shared_ptr<DecodeDesk> desk, Thread thread, GiveUp give_up, bool hardware)
        : desk_(std::move(desk)), thread_(std::move(thread)), give_up_(std::move(give_up)), hardware_(hardware) {}

    ~DecodeThreadTransform() override {
        {
            std::lock_guard lock(desk_->mutex);
            desk_->closing = true;
        }
        desk_->changed.notify_all();
        // An idle decode thread ends at once; a stuck one is left to end when it can.
        if (abandoned_) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    Result<DecoderInputStatus> process_input(std::span<const uint8_t> access_unit, int64_t sample_time) override {
        auto call = std::make_shared<DecodeCall>();
        call->kind = DecodeCall::Kind::Input;
        call->access_unit.assign(access_unit.begin(), access_unit.end());
        call->sample_time = sample_time;
        if (!hand_over(call)) return fail(abandoned_error());
        return std::move(*call->input);
    }

    Result<DecoderOutputEvent> process_output() override {
        auto call = std::make_shared<DecodeCall>();
        call->kind = DecodeCall::Kind::Output;
        if (!hand_over(call)) return fail(abandoned_error());
        return std::move(*call->output);
    }

    void flush() override {
        auto call = std::make_shared<DecodeCall>();
        call->kind = DecodeCall::Kind::Flush;
        hand_over(call);
    }

    bool hardware() const override { return hardware_; }

private:
    // Whether the call ran to its end; false once the decoder is abandoned.
    bool hand_over(const std::shared_ptr<DecodeCall>& call) {
        if (abandoned_) return false;
        std::unique_lock lock(desk_->mutex);
        desk_->call = call;
        desk_->done = false;
        desk_->changed.notify_all();
        std::optional<std::chrono::steady_clock::time_point> giving_up_since;
        while (!desk_->done) {
            desk_->changed.wait_for(lock, kGiveUpLook);
            if (desk_->done || !give_up_()) continue;
            const auto now = std::chrono::steady_clock::now();
            if (!giving_up_since) giving_up_since = now;
            if (now - *giving_up_since >= kAbandonGrace) {
                abandoned_ = true;
                return false;
            }
        }
        desk_->call.reset();
        desk_->done = false;
        return true;
    }

    std::shared_ptr<DecodeDesk> desk_;
    Thread thread_;
    GiveUp give_up_;
    bool hardware_;
    bool abandoned_ = false;
};

}  // namespace

Result<std::unique_ptr<DecoderTransform>> run_on_decode_thread(std::unique_ptr<DecoderTransform> decoder,
                                                               GiveUp give_up) {
    const bool hardware = decoder->hardware();
    auto desk = std::make_shared<DecodeDesk>();
    // The body owns the decoder from here on; a thread that fails to start drops it with the body.
    auto held = std::make_shared<std::unique_ptr<DecoderTransform>>(std::move(decoder));
    auto thread =
        spawn_thread("decode", ThreadPriority::Highest, [desk, held] { serve_calls(desk, std::move(*held)); });
    if (!thread) return fail(std::move(thread.error()).context("start the decode thread"));
    return std::unique_ptr<DecoderTransform>(
        std::make_unique<DecodeThreadTransform>(std::move(desk), std::move(*thread), std::move(give_up), hardware));
}

}  // namespace vesko
