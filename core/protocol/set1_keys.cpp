#include "core/protocol/set1_keys.h"

#include <array>

namespace vesko {

namespace {

constexpr bool kHostOnly = false;

// clang-format off
constexpr Set1Key kKeys[] = {
    {0x01, "ESC", 1},   {0x02, "AE01", 2},  {0x03, "AE02", 3},  {0x04, "AE03", 4},  {0x05, "AE04", 5},
    {0x06, "AE05", 6},  {0x07, "AE06", 7},  {0x08, "AE07", 8},  {0x09, "AE08", 9},  {0x0A, "AE09", 10},
    {0x0B, "AE10", 11}, {0x0C, "AE11", 12}, {0x0D, "AE12", 13}, {0x0E, "BKSP", 14}, {0x0F, "TAB", 15},
    {0x10, "AD01", 16}, {0x11, "AD02", 17}, {0x12, "AD03", 18}, {0x13, "AD04", 19}, {0x14, "AD05", 20},
    {0x15, "AD06", 21}, {0x16, "AD07", 22}, {0x17, "AD08", 23}, {0x18, "AD09", 24}, {0x19, "AD10", 25},
    {0x1A, "AD11", 26}, {0x1B, "AD12", 27}, {0x1C, "RTRN", 28}, {0x1D, "LCTL", 29}, {0x1E, "AC01", 30},
    {0x1F, "AC02", 31}, {0x20, "AC03", 32}, {0x21, "AC04", 33}, {0x22, "AC05", 34}, {0x23, "AC06", 35},
    {0x24, "AC07", 36}, {0x25, "AC08", 37}, {0x26, "AC09", 38}, {0x27, "AC10", 39}, {0x28, "AC11", 40},
    {0x29, "TLDE", 41}, {0x2A, "LFSH", 42}, {0x2B, "BKSL", 43}, {0x2C, "AB01", 44}, {0x2D, "AB02", 45},
    {0x2E, "AB03", 46}, {0x2F, "AB04", 47}, {0x30, "AB05", 48}, {0x31, "AB06", 49}, {0x32, "AB07", 50},
    {0x33, "AB08", 51}, {0x34, "AB09", 52}, {0x35, "AB10", 53}, {0x36, "RTSH", 54}, {0x37, "KPMU", 55},
    {0x38, "LALT", 56}, {0x39, "SPCE", 57}, {0x3A, "CAPS", 58}, {0x3B, "FK01", 59}, {0x3C, "FK02", 60},
    {0x3D, "FK03", 61}, {0x3E, "FK04", 62}, {0x3F, "FK05", 63}, {0x40, "FK06", 64}, {0x41, "FK07", 65},
    {0x42, "FK08", 66}, {0x43, "FK09", 67}, {0x44, "FK10", 68}, {0x45, "NMLK", 69}, {0x46, "SCLK", 70},
    {0x47, "KP7", 71},  {0x48, "KP8", 72},  {0x49, "KP9", 73},  {0x4A, "KPSU", 74}, {0x4B, "KP4", 75},
    {0x4C, "KP5", 76},  {0x4D, "KP6", 77},  {0x4E, "KPAD", 78}, {0x4F, "KP1", 79},  {0x50, "KP2", 80},
    {0x51, "KP3", 81},  {0x52, "KP0", 82},  {0x53, "KPDL", 83},
    {0x54, "PRSC", 99, kHostOnly},  // Alt+Print Screen (SysRq)
    {0x56, "LSGT", 86}, {0x57, "FK11", 87}, {0x58, "FK12", 88}, {0x59, "KPEQ", 117},
    {0x64, "FK13", 183}, {0x65, "FK14", 184}, {0x66, "FK15", 185}, {0x67, "FK16", 186}, {0x68, "FK17", 187},
    {0x69, "FK18", 188}, {0x6A, "FK19", 189}, {0x6B, "FK20", 190}, {0x6C, "FK21", 191}, {0x6D, "FK22", 192},
    {0x6E, "FK23", 193}, {0x76, "FK24", 194},
    {0x70, "HKTG", 93}, {0x71, "HJCV", 123}, {0x72, "HNGL", 122}, {0x73, "AB11", 89}, {0x79, "HENK", 92},
    {0x7B, "MUHE", 94}, {0x7D, "AE13", 124}, {0x7E, "JPCM", 95},

    {0xE010, "I173", 165},  // previous track
    {0xE019, "I171", 163},  // next track
    {0xE01C, "KPEN", 96},   {0xE01D, "RCTL", 97},
    {0xE020, "MUTE", 113},
    {0xE021, "I148", 140},  // calculator
    {0xE022, "I172", 164},  // play/pause
    {0xE024, "I174", 166},  // stop playing
    {0xE02E, "VOL-", 114},  {0xE030, "VOL+", 115},
    {0xE032, "I180", 172},  // browser home
    {0xE035, "KPDV", 98},   {0xE037, "PRSC", 99},   {0xE038, "RALT", 100},
    {0xE045, "NMLK", 69, kHostOnly},
    {0xE046, "PAUS", 119, kHostOnly},  // Ctrl+Break
    {0xE047, "HOME", 102},  {0xE048, "UP", 103},    {0xE049, "PGUP", 104},  {0xE04B, "LEFT", 105},
    {0xE04D, "RGHT", 106},  {0xE04F, "END", 107},   {0xE050, "DOWN", 108},  {0xE051, "PGDN", 109},
    {0xE052, "INS", 110},   {0xE053, "DELE", 111},  {0xE05B, "LWIN", 125},  {0xE05C, "RWIN", 126},
    {0xE05D, "COMP", 127},  {0xE05E, "POWR", 116},
    {0xE05F, "I150", 142},  // sleep
    {0xE063, "I151", 143},  // wake
    {0xE065, "I225", 217},  // browser search
    {0xE066, "I164", 156},  // browser favourites
    {0xE067, "I181", 173},  // browser refresh
    {0xE068, "STOP", 128},  // browser stop
    {0xE069, "I167", 159},  // browser forward
    {0xE06A, "I166", 158},  // browser back
    {0xE06B, "I165", 157},  // my computer
    {0xE06C, "I163", 155},  // mail
    {0xE06D, "I234", 226},  // media select
    {kSet1Pause, "PAUS", 119, kHostOnly},
};
// clang-format on

// The viewer's lookup, by evdev code; 0 where the viewer sends nothing.
constexpr std::array<uint16_t, 256> viewer_codes() {
    std::array<uint16_t, 256> codes{};
    for (const Set1Key& key : kKeys) {
        if (key.viewer_sends) codes[key.evdev] = key.scan_code;
    }
    return codes;
}

constexpr std::array<uint16_t, 256> kViewerCodes = viewer_codes();

}  // namespace

std::span<const Set1Key> set1_keys() { return kKeys; }

uint16_t set1_from_evdev(uint32_t evdev) { return evdev < kViewerCodes.size() ? kViewerCodes[evdev] : 0; }

}  // namespace vesko
