#pragma once
// The Help page's questions and answers, in seven groups. The texts are shown as they are, never read as
// markup or looked up.

#include <string>
#include <vector>

namespace jx::ui {

struct HelpTopic {
  std::string question;
  std::string answer;
};

struct HelpGroup {
  std::string title;
  std::string systemImage;
  std::vector<HelpTopic> topics;
};

// Built once; one answer names the Accessibility settings path that remote control gives.
const std::vector<HelpGroup>& helpGroups();

}  // namespace jx::ui
