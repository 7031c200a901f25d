#pragma once
// The symbols the windows draw, by the names the rest of the system uses for them ("network",
// "lock.shield"): each is an icon of the resources folder, icons/<name>.svg, drawn in one colour.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <set>
#include <string>
#include <string_view>

namespace jx::ui {

// The symbol at `size` pixels (square), drawn in `color`, for a screen of `devicePixelRatio`. A name without
// an icon draws an empty square and is remembered (see missingSymbols).
QPixmap symbolPixmap(std::string_view name, int size, const QColor& color, double devicePixelRatio = 1.0);
QIcon symbolIcon(std::string_view name, const QColor& color);
// Names asked for that have no icon, in this run.
std::set<std::string> missingSymbols();

}  // namespace jx::ui
