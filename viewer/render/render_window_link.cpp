#include "viewer/render/render_window_link.h"

namespace vesko {

namespace {

class SharedRenderLink final : public RenderWindowLink {
public:
    explicit SharedRenderLink(std::shared_ptr<ViewerShared> shared) : shared_(std::move(shared)) {}
    bool stop() override { return shared_->stop.load() != 0; }
    bool vsync() override { return shared_->vsync.load() != 0; }
    bool take_resize() override { return shared_->resize.exchange(0) != 0; }
    uint64_t client_size() override { return shared_->client_size.load(); }
    void set_stream_size(uint64_t packed) override { shared_->stream_size.store(packed); }
    void set_decoder_label(std::string_view label) override { shared_->set_decoder_label(std::string(label)); }
    void report_fatal(std::string message) override {
        shared_->set_end_message(std::move(message));
        shared_->mailbox.post(ViewMessage::RenderFailed);
    }

private:
    std::shared_ptr<ViewerShared> shared_;
};

}  // namespace

std::shared_ptr<RenderWindowLink> render_window_link(std::shared_ptr<ViewerShared> shared) {
    return std::make_shared<SharedRenderLink>(std::move(shared));
}

}  // namespace vesko
