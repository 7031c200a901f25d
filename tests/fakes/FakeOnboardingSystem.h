/*
 * Builds an Onboarding::System whose callbacks answer from two flags and append each effect to one
 * shared list, so a test can compare the order of effects; the two permission questions leave no
 * entry. The callbacks hold this object's address, so it must stay in place and outlive the system
 * it hands out.
 */
#pragma once
// The first-run setup's platform as the model sees it: answers set by the test, every effect recorded in
// order.

#include <functional>
#include <string>
#include <vector>

#include "shell/Onboarding.h"

namespace jx::test {

struct FakeOnboardingSystem {
  bool screenRecording = false;
  bool controlPermission = false;
  std::vector<std::string> calls;

  // The pointer is a parameter, so the coroutine frame keeps its own copy and does not depend on
  // the calling lambda staying alive.
  static Task<void> confirm(FakeOnboardingSystem* fake) {
    fake->calls.push_back("confirmScreenAccess");
    co_return;
  }

  Onboarding::System system() {
    Onboarding::System s;
    s.hasScreenRecording = [this] { return screenRecording; };
    s.requestScreenRecording = [this] { calls.push_back("requestScreenRecording"); };
    s.openScreenRecordingSettings = [this] { calls.push_back("openScreenRecordingSettings"); };
    s.confirmScreenAccess = [this] { return confirm(this); };
    s.startSharing = [this] { calls.push_back("startSharing"); };
    s.checkLocalNetwork = [this] { calls.push_back("checkLocalNetwork"); };
    s.stopCheckingLocalNetwork = [this] { calls.push_back("stopCheckingLocalNetwork"); };
    s.hasControlPermission = [this] { return controlPermission; };
    s.chooseControl = [this](bool on) { calls.push_back(on ? "chooseControl(true)" : "chooseControl(false)"); };
    s.openControlSettings = [this] { calls.push_back("openControlSettings"); };
    s.reopen = [this] { calls.push_back("reopen"); };
    return s;
  }
};

}  // namespace jx::test
