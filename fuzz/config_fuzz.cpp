// Hostile config.json texts through the strict reader. A text it accepts must
// survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/src/config.h"
#include "platform/fake/fake_protection.h"

using namespace vesko;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesko::testing::FakeProtection protection;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = config_from_json(text, protection);
    if (!config) return 0;
    const std::string written = config_to_json(*config, protection);
    auto again = config_from_json(written, protection);
    if (!again || !(*again == *config)) std::abort();
    return 0;
}
