#pragma once
// Keeps a widget in step with model values: `update` runs now, reading Observed values, and runs again on
// the main actor after any of them changed, for as long as `owner` lives.

#include <QObject>
#include <QPointer>

#include <functional>

#include "core/MainActor.h"

namespace jx::ui {

void bindObserved(QObject* owner, MainActor& mainActor, std::function<void()> update);

}  // namespace jx::ui
