#include "ui/state/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace vesko::ui {

namespace {

using IconEntry = std::pair<std::string_view, std::string_view>;

constexpr std::array<IconEntry, 5> kOwnIcons = {{
    {"icons/monitor.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <rect width="20" height="14" x="2" y="3" rx="2" />
  <line x1="12" x2="12" y1="17" y2="21" />
  <line x1="8" x2="16" y1="21" y2="21" />
</svg>
)svg"},
    {"icons/screen-share.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <path d="M13 3H4a2 2 0 0 0-2 2v10a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2v-3" />
  <path d="M12 17v4" />
  <path d="M8 21h8" />
  <path d="m17 8 5-5" />
  <path d="M17 3h5v5" />
</svg>
)svg"},
    {"icons/sun.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <circle cx="12" cy="12" r="4" />
  <path d="M12 2v2" />
  <path d="M12 20v2" />
  <path d="M2 12h2" />
  <path d="M20 12h2" />
  <path d="m4.93 4.93 1.41 1.41" />
  <path d="m17.66 17.66 1.41 1.41" />
  <path d="m6.34 17.66-1.41 1.41" />
  <path d="m19.07 4.93-1.41 1.41" />
</svg>
)svg"},
    {"icons/moon.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <path d="M20.96 12.502A9 9 0 1 1 11.5 3.042c.404-.026.618.452.402.794a6.5 6.5 0 0 0 8.264 8.264c.342-.216.82 0 .79.402Z" />
</svg>
)svg"},
    {"icons/sun-moon.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <path d="M12 2v2" />
  <path d="m19 5-1.344 1.344" />
  <path d="M20 12h2" />
  <path d="M16 12a4 4 0 0 0-4-4" />
  <path d="M14.837 16.385a6 6 0 1 1-7.223-7.222c.624-.147.97.66.715 1.248a4 4 0 0 0 5.26 5.259c.59-.255 1.396.09 1.248.715Z" />
</svg>
)svg"},
}};

// Kept in path order, as the widget set lists them.
constexpr std::array<IconEntry, 9> kLibraryIcons = {{
    {"icons/copy.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <rect width="14" height="14" x="8" y="8" rx="2" />
  <path d="M4 16c-1.1 0-2-.9-2-2V4c0-1.1.9-2 2-2h10c1.1 0 2 .9 2 2" />
</svg>
)svg"},
    {"icons/eye.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12Z" />
  <circle cx="12" cy="12" r="3" />
</svg>
)svg"},
    {"icons/eye-off.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <path d="M9.9 4.24A9.1 9.1 0 0 1 12 4c6.4 0 10 8 10 8a18.5 18.5 0 0 1-2.16 3.19" />
  <path d="M6.61 6.61A13.5 13.5 0 0 0 2 12s3.6 8 10 8a9.7 9.7 0 0 0 5.39-1.61" />
  <path d="M14.12 14.12a3 3 0 1 1-4.24-4.24" />
  <path d="m2 2 20 20" />
</svg>
)svg"},
    {"icons/info.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <circle cx="12" cy="12" r="10" />
  <path d="M12 16v-4" />
  <path d="M12 8h.01" />
</svg>
)svg"},
    {"icons/moon.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">
  <path d="M21 12.79A9 9 0 1 1 11.21 3 7 7 0 0 0 21 12.79Z" />
</svg>
)svg"},
    {"icons/refresh-cw.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <path d="M3 12a9 9 0 0 1 15-6.7L21 8" />
  <path d="M21 3v5h-5" />
  <path d="M21 12a9 9 0 0 1-15 6.7L3 16" />
  <path d="M8 16H3v5" />
</svg>
)svg"},
    {"icons/settings.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <circle cx="12" cy="12" r="3" />
  <path d="M12 2v3M12 19v3M4.93 4.93l2.12 2.12M16.95 16.95l2.12 2.12M2 12h3M19 12h3M4.93 19.07l2.12-2.12M16.95 7.05l2.12-2.12" />
  <circle cx="12" cy="12" r="7" />
</svg>
)svg"},
    {"icons/sun.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">
  <circle cx="12" cy="12" r="5" />
  <path d="M12 1v2M12 21v2M1 12h2M21 12h2M4.22 4.22l1.42 1.42M18.36 18.36l1.42 1.42M4.22 19.78l1.42-1.42M18.36 5.64l1.42-1.42" />
</svg>
)svg"},
    {"icons/x.svg",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
  <path d="M18 6 6 18" />
  <path d="m6 6 12 12" />
</svg>
)svg"},
}};

}  // namespace

std::optional<std::string_view> IconAssets::load(std::string_view path) {
    for (const auto& [p, bytes] : kOwnIcons) {
        if (p == path) return bytes;
    }
    return std::nullopt;
}

std::vector<std::string> IconAssets::list(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& entry : kOwnIcons) {
        if (entry.first.starts_with(prefix)) out.emplace_back(entry.first);
    }
    return out;
}

Result<std::string_view> LibraryAssets::load(std::string_view path) {
    for (const auto& [p, bytes] : kLibraryIcons) {
        if (p == path) return bytes;
    }
    return fail(fmt::format("asset not found: {}", path), ErrorKind::NotFound);
}

Result<std::vector<std::string>> LibraryAssets::list(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& entry : kLibraryIcons) {
        if (entry.first.starts_with(prefix)) out.emplace_back(entry.first);
    }
    return out;
}

Result<std::optional<std::string_view>> Assets::load(std::string_view path) {
    if (auto own = IconAssets::load(path)) return own;
    if (path.empty()) return std::optional<std::string_view>();
    auto library = LibraryAssets::load(path);
    if (!library) return std::unexpected(library.error());
    return std::optional<std::string_view>(*library);
}

Result<std::vector<std::string>> Assets::list(std::string_view prefix) {
    auto paths = LibraryAssets::list(prefix);
    if (!paths) return paths;
    for (std::string& p : IconAssets::list(prefix)) paths->push_back(std::move(p));
    std::sort(paths->begin(), paths->end());
    paths->erase(std::unique(paths->begin(), paths->end()), paths->end());
    return paths;
}

std::string tint_svg(std::string_view svg, std::string_view color) {
    constexpr std::string_view kCurrent = "currentColor";
    std::string out;
    out.reserve(svg.size());
    size_t at = 0;
    while (true) {
        const size_t hit = svg.find(kCurrent, at);
        if (hit == std::string_view::npos) break;
        out.append(svg.substr(at, hit - at));
        out.append(color);
        at = hit + kCurrent.size();
    }
    out.append(svg.substr(at));
    return out;
}

}  // namespace vesko::ui
