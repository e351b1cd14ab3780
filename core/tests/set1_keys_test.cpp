// The one key table the viewer and the host read.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/protocol/set1_keys.h"

using namespace vesko;

TEST(Set1Keys, TheViewerSendsTheKeysBeyondTheMainBlock) {
    struct Case {
        uint32_t evdev;
        uint16_t scancode;
        const char* key;
    } cases[] = {
        {92, 0x79, "henkan"},
        {94, 0x7B, "muhenkan"},
        {93, 0x70, "katakana/hiragana"},
        {89, 0x73, "ro"},
        {124, 0x7D, "yen"},
        {122, 0x72, "hangul"},
        {123, 0x71, "hanja"},
        {95, 0x7E, "keypad comma"},
        {117, 0x59, "keypad ="},
        {183, 0x64, "F13"},
        {188, 0x69, "F18"},
        {193, 0x6E, "F23"},
        {194, 0x76, "F24"},
        {113, 0xE020, "mute"},
        {114, 0xE02E, "volume down"},
        {115, 0xE030, "volume up"},
        {164, 0xE022, "play/pause"},
        {163, 0xE019, "next track"},
        {165, 0xE010, "previous track"},
        {166, 0xE024, "stop"},
        {99, 0xE037, "print screen"},
        {69, 0x45, "num lock"},
        {119, 0, "pause stays local"},
        {84, 0, "no key"},
        {255, 0, "no key"},
        {256, 0, "out of range"},
    };
    for (const Case& c : cases) EXPECT_EQ(set1_from_evdev(c.evdev), c.scancode) << c.key;
}

TEST(Set1Keys, EveryScanCodeNamesOneKeyAndEveryKeyTheViewerSendsArrives) {
    std::set<uint16_t> codes;
    std::map<uint8_t, uint16_t> sent_by_evdev;
    for (const Set1Key& key : set1_keys()) {
        EXPECT_TRUE(codes.insert(key.scan_code).second) << std::hex << key.scan_code;
        if (key.viewer_sends) {
            EXPECT_TRUE(sent_by_evdev.emplace(key.evdev, key.scan_code).second) << int{key.evdev};
        }
    }
    for (uint32_t evdev = 0; evdev < 256; ++evdev) {
        const uint16_t sent = set1_from_evdev(evdev);
        const auto it = sent_by_evdev.find(static_cast<uint8_t>(evdev));
        EXPECT_EQ(sent, it == sent_by_evdev.end() ? 0 : it->second) << evdev;
    }
}
