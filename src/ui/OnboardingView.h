#pragma once
// The first-run setup as the main window shows it while the setup is under way: one page per step (local
// network, screen recording, remote control) and a closing page (reopen, all set, or screen recording still
// missing), each with a symbol, a title, an explanation, an optional detail and note, the progress dots and
// the buttons. Everything shown follows the setup model.

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

#include "shell/Onboarding.h"
#include "core/MainActor.h"

class QLabel;

namespace jx::ui {

// The setup's three permission steps as dots, the current one in the accent.
class OnboardingProgress : public QWidget {
 public:
  explicit OnboardingProgress(Onboarding::Step current, QWidget* parent = nullptr);
  // 1 to 3; a step that is not one of the three counts as 1.
  int position() const { return position_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int position_;
};

// The page's symbol on a rounded square shaded from the accent to cyan.
class OnboardingIcon : public QWidget {
 public:
  explicit OnboardingIcon(std::string systemImage, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {56, 56}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string systemImage_;
};

class OnboardingView : public QWidget {
 public:
  enum class Page { localNetwork, screenRecording, remoteControl, reopen, allSet, screenRecordingNeeded };
  static constexpr int kWidth = 540;
  static constexpr int kHeight = 420;

  // `localNetworkProblem`: what the local-network probe found wrong, which the closing pages show as their
  // note; read under observation, so the page follows it.
  OnboardingView(Onboarding& onboarding, MainActor& mainActor, QWidget* parent = nullptr,
                 std::function<std::optional<std::string>()> localNetworkProblem = {});
  ~OnboardingView() override;

  // The page the model's state asks for.
  static Page pageFor(const Onboarding& onboarding);

  Page page() const { return page_; }
  // The page now shown, its parts found by object name: "title", "text", "detailTitle", "detail", "note",
  // "progress", and the buttons by their titles.
  QWidget* currentPage() const { return current_; }
  // The page's buttons from leading to trailing; the last is the primary one.
  std::vector<QPushButton*> buttons() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct Shown {
    Page page;
    bool asked;
    std::optional<std::string> localNetworkProblem;
    bool operator==(const Shown&) const = default;
  };
  void showPage(const Shown& shown);
  void startConfirmingScreenAccess();
  void stopConfirmingScreenAccess();

  Onboarding& onboarding_;
  MainActor& mainActor_;
  const std::function<std::optional<std::string>()> localNetworkProblem_;
  Page page_ = Page::localNetwork;
  std::optional<Shown> shown_;
  QWidget* current_ = nullptr;
  // The closing page's screen-access task, ended when the page goes.
  struct Confirmation {
    boost::asio::cancellation_signal signal;
    bool finished = false;
  };
  std::shared_ptr<Confirmation> confirming_;
};

}  // namespace jx::ui
