// Applications of a private X server (see test_servers.h) that copy to and paste from the
// CLIPBOARD selection the way desktop applications do, each through a connection of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace vesko::testing {

// How a SelectionOwner hands its content over.
struct CopyStyle {
    // Texts longer than this go in INCR steps of this size.
    size_t incr_step = 64 * 1024;
    // Content that is not text (an image, files): every conversion is refused.
    bool not_text = false;
    // A hostile owner: answers with INCR announcing this many bytes and then sends steps of
    // incr_step bytes (the text over and over) for as long as the reader takes them, up to
    // 4096 steps. 0: an honest owner.
    uint32_t endless_announcing = 0;
};

// An application that copies: owns CLIPBOARD and answers TARGETS and UTF8_STRING requests
// on a thread of its own until another client takes the selection or the object goes.
class SelectionOwner {
public:
    static Result<std::unique_ptr<SelectionOwner>> open(const std::string& x_display);
    ~SelectionOwner();

    // Takes CLIPBOARD with text; returns once the server has made this client the owner.
    Status copy(std::string text, CopyStyle style = {});
    // INCR transfers started so far.
    size_t incremental_transfers() const;
    // Whether this client still owns CLIPBOARD (no other client took it since the copy).
    bool owns() const;

    struct State;

private:
    explicit SelectionOwner(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct Pasted {
    std::string type;  // the property type's name: "UTF8_STRING", "STRING", "ATOM", ...
    std::string data;
    bool incremental = false;  // came in INCR steps
};

// An application that pastes: converts CLIPBOARD to target and reads the result (INCR
// included). Fails when the owner refuses, there is none, or timeout passes.
Result<Pasted> paste_selection(const std::string& x_display, std::string_view target = "UTF8_STRING",
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The names of the targets the owner of CLIPBOARD offers.
Result<std::vector<std::string>> selection_targets(const std::string& x_display,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vesko::testing
