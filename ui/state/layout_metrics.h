// The main window's lengths: the fixed sizes of the frame and the spacing of the shared row,
// card and header builders. Lengths are whole logical px (the toolkit scales them by the
// screen's device pixel ratio); text sizes stay fractional.
#pragma once

namespace vesko::ui::layout {

// The root text size: one rem in logical px.
inline constexpr double kRemPx = 14.0;

// Halves go away from zero, so 0.25 rem is 4 px and 0.75 rem 11 px rather than 10.
constexpr int round_half_away(double v) { return v >= 0.0 ? static_cast<int>(v + 0.5) : -static_cast<int>(-v + 0.5); }

// A length of r rem in whole logical px.
constexpr int rem(double r) { return round_half_away(r * kRemPx); }

// A text size of r rem in logical px, unrounded.
constexpr double rem_text(double r) { return r * kRemPx; }

// Logical px on a screen with the given device pixel ratio, in whole device px.
constexpr int device_px(int logical, double scale) { return round_half_away(logical * scale); }

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// --- the window and its frame
inline constexpr Size kWindowSize{980, 700};
inline constexpr Size kWindowMinSize{820, 560};
inline constexpr int kCaptionButtonInset = 9;  // the caption buttons' distance from the top right corner
inline constexpr int kSidebarWidth = 184;
inline constexpr int kSidebarPadding = rem(0.5);
inline constexpr int kSidebarGap = rem(0.125);
inline constexpr int kNavHeight = 30;
inline constexpr int kNavPadding = rem(0.5);  // left and right
inline constexpr int kNavGap = rem(0.5);
inline constexpr int kNavRadius = 5;
inline constexpr int kStatusBarHeight = 26;
inline constexpr int kStatusBarPadding = rem(0.75);  // left and right
inline constexpr int kStatusBarGap = rem(1.0);
inline constexpr double kStatusBarText = 12.0;
inline constexpr int kStatusDot = 7;
inline constexpr int kStatusLineGap = rem(0.375);
inline constexpr int kContentMaxWidth = 720;
inline constexpr int kContentPaddingTop = rem(1.25);
inline constexpr int kContentPaddingSide = rem(1.5);
inline constexpr int kContentPaddingBottom = rem(2.0);

// --- shared text sizes
inline constexpr double kSmallText = rem_text(0.875);
inline constexpr double kTitleText = rem_text(1.125);

// --- the builders' boxes
struct Edges {
    int top = 0, right = 0, bottom = 0, left = 0;
    bool operator==(const Edges&) const = default;
};

struct CardMetrics {
    int radius = 8;
    int border = 1;
    Edges padding{rem(0.25), rem(0.25), rem(0.25), rem(0.25)};
    int gap = 1;
};

struct SectionHeaderMetrics {
    int text_gap = rem(0.125);  // between title and subtitle
    double title_text = kTitleText;
    int title_weight = 600;
    double subtitle_text = kSmallText;
};

struct SwitchRowMetrics {
    Edges padding{rem(0.75), rem(1.0), rem(0.75), rem(1.0)};
    int gap = rem(1.5);
    int text_gap = rem(0.125);
    double description_text = kSmallText;
    int separator = 1;  // top border of every row but the first
};

struct InfoRowMetrics {
    Edges padding{rem(0.625), rem(1.0), rem(0.625), rem(1.0)};
    int gap = rem(1.0);
    int label_width = 76;
    double label_text = kSmallText;
    int separator = 1;
};

struct LabeledFieldMetrics {
    int gap = rem(1.0);
    int label_width = 76;
    double label_text = kSmallText;
};

struct TagMetrics {
    Edges padding{0, rem(0.375), 0, rem(0.375)};
    int radius = 4;
    double text = 11.0;
    int border = 1;
};

struct ListRowMetrics {
    int gap = rem(0.125);      // between the two lines
    int title_gap = rem(0.5);  // between the title and its tag
    int title_weight = 500;
    double subtitle_text = kSmallText;
};

inline constexpr CardMetrics kCard{};
inline constexpr SectionHeaderMetrics kSectionHeader{};
inline constexpr SwitchRowMetrics kSwitchRow{};
inline constexpr InfoRowMetrics kInfoRow{};
inline constexpr LabeledFieldMetrics kLabeledField{};
inline constexpr TagMetrics kTag{};
inline constexpr ListRowMetrics kListRow{};

}  // namespace vesko::ui::layout
