// Hostile config.json texts through the strict reader. A text it accepts must
// survive a write and a second read unchanged (an edge position beyond the
// float range aside, which the writer replaces by the default).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/config.h"
#include "platform/fake/fake_protection.h"

using namespace vesko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesko::testing::FakeProtection protection;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = config_from_json(text, protection);
    if (!config) return 0;
    const std::string written = config_to_json(*config, protection);
    auto again = config_from_json(written, protection);
    // A position beyond the float range reads as infinity, which has no JSON form:
    // the writer stores the default position in its place.
    Config expected = *config;
    if (!std::isfinite(expected.settings.edge_pos)) expected.settings.edge_pos = Settings{}.edge_pos;
    if (!again || !(*again == expected)) std::abort();
    return 0;
}
