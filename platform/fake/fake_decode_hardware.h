// Render nodes whose answers a test decides, and the nodes it was asked about.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/decode_hardware.h"

namespace vesko::testing {

class FakeDecodeHardware final : public DecodeHardware {
public:
    explicit FakeDecodeHardware(std::vector<std::pair<std::string, NodeHevcDecode>> nodes) : nodes_(std::move(nodes)) {}

    std::vector<std::string> render_nodes() override {
        std::vector<std::string> paths;
        for (const auto& [path, answer] : nodes_) paths.push_back(path);
        return paths;
    }
    NodeHevcDecode hevc_main(const std::string& node) override {
        asked_.push_back(node);
        for (const auto& [path, answer] : nodes_) {
            if (path == node) return answer;
        }
        return NodeHevcDecode::CannotOpen;
    }

    const std::vector<std::string>& asked() const { return asked_; }

private:
    std::vector<std::pair<std::string, NodeHevcDecode>> nodes_;
    std::vector<std::string> asked_;
};

}  // namespace vesko::testing
