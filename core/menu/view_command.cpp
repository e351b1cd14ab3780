#include "core/menu/view_command.h"

#include <array>

namespace vesko {

namespace {

using Tag = ViewCommand::Tag;

constexpr uint8_t kResolutionCount = 7;
constexpr uint8_t kQualityCount = 5;
constexpr uint8_t kCodecCount = 3;
constexpr uint8_t kToggleCount = 9;  // tags 5 to 13

constexpr std::array<HotkeyBinding, 7> kHotkeys = {{
    {'F', ViewCommand::of(Tag::ToggleFullscreen)},
    {'G', ViewCommand::of(Tag::ToggleGameMode)},
    {'O', std::nullopt},
    {'T', ViewCommand::of(Tag::ToggleToolbar)},
    {'S', ViewCommand::of(Tag::ToggleStats)},
    {'M', ViewCommand::of(Tag::Minimize)},
    {'Q', ViewCommand::of(Tag::Disconnect)},
}};

uint32_t slot_id(uint32_t base, size_t index) {
    if (index >= kMenuIndexSlots) return 0;
    return base + static_cast<uint32_t>(index);
}

uint32_t fps_id(uint16_t fps) {
    for (size_t i = 1; i < kMenuFpsChoices.size(); ++i) {
        if (kMenuFpsChoices[i] == fps) return kFpsIdBase + static_cast<uint32_t>(i);
    }
    return kFpsIdBase;
}

}  // namespace

uint32_t menu_command_id(const ViewCommand& command) {
    switch (command.tag) {
        case Tag::ChooseDisplay: return slot_id(kDisplayIdBase, command.index);
        case Tag::SetResolution: return command.choice < kResolutionCount ? kResolutionIdBase + command.choice : 0;
        case Tag::SetFps: return fps_id(command.fps);
        case Tag::SetQuality: return command.choice < kQualityCount ? kQualityIdBase + command.choice : 0;
        case Tag::SetCodec: return command.choice < kCodecCount ? kCodecIdBase + command.choice : 0;
        case Tag::ToggleFullscreen:
        case Tag::ToggleGameMode:
        case Tag::ToggleAudio:
        case Tag::ToggleClipboard:
        case Tag::ToggleCursorInVideo:
        case Tag::ToggleSwapCtrlCmd:
        case Tag::ToggleVsync:
        case Tag::ToggleStats:
        case Tag::ToggleToolbar:
            return kToggleIdBase + (static_cast<uint32_t>(command.tag) - static_cast<uint32_t>(Tag::ToggleFullscreen));
        case Tag::SendKeyCombo: return slot_id(kKeyComboIdBase, command.index);
        case Tag::Minimize: return kMinimizeId;
        case Tag::Disconnect: return kDisconnectId;
        case Tag::RefreshPicture: return kRefreshPictureId;
    }
    return 0;
}

std::optional<ViewCommand> menu_command_action(uint32_t id) {
    auto in = [id](uint32_t base, uint32_t count) { return id >= base && id - base < count; };
    if (in(kDisplayIdBase, kMenuIndexSlots)) return ViewCommand::choose_display(id - kDisplayIdBase);
    if (in(kResolutionIdBase, kResolutionCount)) {
        return ViewCommand::set_resolution(static_cast<Resolution>(id - kResolutionIdBase));
    }
    if (in(kFpsIdBase, kMenuFpsChoices.size())) return ViewCommand::set_fps(kMenuFpsChoices[id - kFpsIdBase]);
    if (in(kQualityIdBase, kQualityCount)) return ViewCommand::set_quality(static_cast<Quality>(id - kQualityIdBase));
    if (in(kCodecIdBase, kCodecCount)) return ViewCommand::set_codec(static_cast<Codec>(id - kCodecIdBase));
    if (in(kToggleIdBase, kToggleCount)) {
        return ViewCommand::of(static_cast<Tag>(static_cast<uint32_t>(Tag::ToggleFullscreen) + (id - kToggleIdBase)));
    }
    if (in(kKeyComboIdBase, kMenuIndexSlots)) return ViewCommand::send_key_combo(id - kKeyComboIdBase);
    if (id == kMinimizeId) return ViewCommand::of(Tag::Minimize);
    if (id == kDisconnectId) return ViewCommand::of(Tag::Disconnect);
    if (id == kRefreshPictureId) return ViewCommand::of(Tag::RefreshPicture);
    return std::nullopt;
}

std::span<const HotkeyBinding> hotkey_bindings() { return kHotkeys; }

std::optional<HotkeyOutcome> hotkey_command(char32_t c) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    for (const HotkeyBinding& binding : kHotkeys) {
        if (c != static_cast<char32_t>(binding.letter)) continue;
        if (binding.command) return HotkeyOutcome{*binding.command};
        return HotkeyOutcome{OpenFullMenu{}};
    }
    return std::nullopt;
}

std::optional<char> hotkey_letter(const ViewCommand& command) {
    for (const HotkeyBinding& binding : kHotkeys) {
        if (binding.command == command) return binding.letter;
    }
    return std::nullopt;
}

}  // namespace vesko
