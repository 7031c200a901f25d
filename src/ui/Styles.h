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

// Colour roles, from `widget`'s palette.
QColor primaryColor(const QWidget* widget);
// Text one step back (explanations, values).
QColor secondaryColor(const QWidget* widget);
// Hairlines and quiet fills.
QColor quaternaryColor(const QWidget* widget);
// The accent.
QColor tintColor(const QWidget* widget);
// The fill of cards and controls' backgrounds.
QColor controlBackgroundColor(const QWidget* widget);
QColor withAlpha(QColor color, double alpha);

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
