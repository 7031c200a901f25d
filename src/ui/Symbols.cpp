/*
 * Renders a named SVG icon as a pixmap in a single colour. Each name is looked up once, through a
 * cache that lasts until the program ends and remembers failures too, while pixmaps are drawn
 * afresh on each call. Nothing here locks, so the calls belong on one thread.
 */
#include "ui/Symbols.h"

#include <QPainter>
#include <QSvgRenderer>

#include <map>

#include "core/Log.h"
#include "core/Resources.h"
#include "displays/DisplayPreset.h"

namespace jx::ui {

namespace {

// The icons are drawn in black strokes and fills; the tint replaces every colour and keeps the coverage.
struct SymbolCache {
  BundledSymbolImages images{defaultResourcesFolder()};
  std::map<std::string, std::unique_ptr<QSvgRenderer>, std::less<>> renderers;
  std::set<std::string> missing;

  QSvgRenderer* renderer(std::string_view name) {
    if (auto found = renderers.find(name); found != renderers.end()) return found->second.get();
    std::unique_ptr<QSvgRenderer> made;
    if (auto path = images.iconFor(name)) {
      made = std::make_unique<QSvgRenderer>(QString::fromStdString(path->string()));
      // An icon that can't be parsed counts as missing.
      if (!made->isValid()) made.reset();
    }
    if (!made && missing.insert(std::string(name)).second)
      log::logger("ui")->warn("no icon for the symbol \"{}\"", name);
    return renderers.emplace(std::string(name), std::move(made)).first->second.get();
  }
};

SymbolCache& cache() {
  static SymbolCache symbols;
  return symbols;
}

}  // namespace

QPixmap symbolPixmap(std::string_view name, int size, const QColor& color, double devicePixelRatio) {
  // Rounds to the nearest whole pixel, so 13 at 1.25 becomes 16, with 1 as the least.
  const int pixels = std::max(1, static_cast<int>(size * devicePixelRatio + 0.5));
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  if (auto* renderer = cache().renderer(name)) {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer->render(&painter, QRectF(0, 0, pixels, pixels));
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
  }
  // Set only after painting, because a painter on a pixmap with a ratio works in scaled units and
  // the icon would overrun the edges.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

// The colour is fixed in the pixmaps, so a changed palette needs a new icon.
QIcon symbolIcon(std::string_view name, const QColor& color) {
  QIcon icon;
  for (int size : {16, 20, 24, 32}) {
    icon.addPixmap(symbolPixmap(name, size, color, 1.0));
    icon.addPixmap(symbolPixmap(name, size, color, 2.0));
  }
  return icon;
}

std::set<std::string> missingSymbols() {
  return cache().missing;
}

}  // namespace jx::ui
