#pragma once
// The look every page shares: the text styles by name (sizes in pixels, one pixel per point of the layouts)
// and the colour roles, taken from the application's font and palette so a desktop's choice carries through.

#include <QColor>
#include <QFont>

class QWidget;

namespace jx::ui {

enum class TextStyle { body, headline, callout, caption, title, title2, title3 };

// The application font at the style's size and weight; `weight` overrides the style's own.
QFont textFont(TextStyle style);
QFont textFont(TextStyle style, QFont::Weight weight);
// The fixed-pitch font at the style's size (addresses, codes).
QFont monospacedFont(TextStyle style);
// Sets `widget`'s font to the style.
void setTextStyle(QWidget* widget, TextStyle style);
void setTextStyle(QWidget* widget, TextStyle style, QFont::Weight weight);

// The least contrast of text against what lies under it (WCAG AA for body text).
inline constexpr double kMinimumTextContrast = 4.5;
// What a control's parts (a switch's track and knob) need against what surrounds them.
inline constexpr double kMinimumControlContrast = 3.0;

// Colour roles, from `widget`'s palette.
QColor primaryColor(const QWidget* widget);
// Text one step back (explanations, values): the primary colour faded only as far as it still reads at
// kMinimumTextContrast on the window, on cards and on the sidebar.
QColor secondaryColor(const QWidget* widget);
// Hairlines and quiet fills.
QColor quaternaryColor(const QWidget* widget);
// The accent.
QColor tintColor(const QWidget* widget);
// The fill of cards and controls' backgrounds.
QColor controlBackgroundColor(const QWidget* widget);
// The sidebar's fill: the window's colour a step darker.
QColor sidebarBackgroundColor(const QWidget* widget);
// The primary action's fill and its text: the accent, darkened until the text reads on it.
QColor prominentFillColor(const QWidget* widget);
QColor prominentTextColor(const QWidget* widget);
// The text of an action that destroys or ends: red, as dark as it must be to read on a button.
QColor destructiveTextColor(const QWidget* widget);
QColor withAlpha(QColor color, double alpha);

// WCAG 2 relative luminance of an opaque colour, 0 (black) to 1 (white).
double relativeLuminance(const QColor& color);
// `over` painted on the opaque `under`.
QColor composited(const QColor& over, const QColor& under);
// WCAG 2 contrast ratio (1 to 21) of `foreground` (composited when translucent) on the opaque `background`.
double contrastRatio(const QColor& foreground, const QColor& background);
// `color` darkened (on a light background) or lightened (on a dark one) until it reaches `ratio` on
// `background`; unchanged when it already does.
QColor readableOn(const QColor& color, const QColor& background, double ratio = kMinimumTextContrast);
// A fill for `text`: `fill` darkened or lightened, away from the text, until the text reaches `ratio` on it.
QColor readableFill(const QColor& fill, const QColor& text, double ratio = kMinimumTextContrast);

namespace colors {
inline const QColor green{0x34, 0xc7, 0x59};
inline const QColor orange{0xff, 0x95, 0x00};
inline const QColor red{0xff, 0x3b, 0x30};
inline const QColor gray{0x8e, 0x8e, 0x93};
inline const QColor cyan{0x32, 0xad, 0xe6};
}  // namespace colors

// Gives `widget`'s text `color` (for labels and buttons).
void setTextColor(QWidget* widget, const QColor& color);

}  // namespace jx::ui
