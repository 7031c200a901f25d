#pragma once
// The browse behind the local-network probe: counts its starts and stops and keeps the answers the probe gave
// it, for the test to call.

#include <functional>

#include "shell/LocalNetworkCheck.h"

namespace jx::test {

struct FakeLocalNetworkBrowse {
  int starts = 0;
  int stops = 0;
  std::function<void()> found;
  std::function<void()> denied;

  LocalNetworkCheck::Browse browse() {
    return {.start =
                [this](std::function<void()> onFound, std::function<void()> onDenied) {
                  ++starts;
                  found = std::move(onFound);
                  denied = std::move(onDenied);
                },
            .stop = [this] { ++stops; }};
  }
};

}  // namespace jx::test
