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
  std::function<void()> unreachable;

  LocalNetworkCheck::Browse browse() {
    return {.start =
                [this](LocalNetworkCheck::Answers answers) {
                  ++starts;
                  found = std::move(answers.found);
                  denied = std::move(answers.denied);
                  unreachable = std::move(answers.unreachable);
                },
            .stop = [this] { ++stops; }};
  }
};

}  // namespace jx::test
