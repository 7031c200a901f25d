// vellumar-redozo: virtual displays and screen sharing on the local network.

#include <QApplication>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "app/AppEnvironment.h"
#include "app/AppShell.h"
#include "app/HeadlessConsent.h"
#include "app/HeadlessReport.h"
#include "app/QtDesktop.h"
#include "app/QtMainActor.h"
#include "core/Log.h"
#include "platform/system/ProcessLimits.h"
#include "platform/system/SingleInstance.h"

namespace {

constexpr std::string_view kUsage =
    "usage: vellumar-redozo [--headless] [--login-item]\n"
    "  --headless     run without windows or tray menu (no Qt event loop)\n"
    "  --login-item   started at login: keep the main window closed\n";

struct Arguments {
  bool headless = false;
  bool loginItem = false;
};

// SIGINT and SIGTERM end the run in an orderly way, through the main actor.
void onTerminationSignal(jx::MainActor& actor, std::function<void()> quit) {
  auto signalSet = std::make_shared<boost::asio::signal_set>(actor.executor(), SIGINT, SIGTERM);
  signalSet->async_wait([signalSet, quit = std::move(quit)](const boost::system::error_code& ec, int number) {
    if (ec) return;
    jx::log::logger("app")->info("received signal {}", strsignal(number));
    quit();
  });
}

void logStart(jx::AppEnvironment& app, bool headless) {
  auto log = jx::log::logger("app");
  log->info("Vellumar Redozo {} started (pid {}, {}), data folder {}", JX_VERSION, ::getpid(),
            headless ? "headless" : "with windows", app.environment().dataFolder.root().string());
}

int runHeadless(const jx::ProcessLaunch& launch, jx::SingleInstance& instance) {
  jx::HeadlessMainActor actor;
  std::optional<jx::AppEnvironment> app;
  std::shared_ptr<jx::HeadlessReport> report;
  std::shared_ptr<jx::HeadlessConsent> consent;
  // Every quit (a signal, the relaunch) goes through the same ending, once.
  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    app->quit([&actor] { actor.stop(); });
  };
  // The application's parts live on the main actor: they are made and taken down there.
  boost::asio::post(actor.executor(), [&] {
    app.emplace(actor, launch, quit);
    onTerminationSignal(actor, quit);
    logStart(*app, true);
    const auto print = [](const std::string& text) { std::cout << text << std::flush; };
    report = jx::HeadlessReport::follow(app->controller(), actor, print);
    consent = jx::HeadlessConsent::follow(app->controller().receiveFolder(), actor, ::isatty(STDIN_FILENO) == 1,
                                          jx::SettingsStore::defaultFile(), print);
    instance.listen(actor.executor(), [] {
      jx::log::logger("app")->info("another launch asked for the window; this run has none (headless)");
    });
    app->launch(false);
  });
  actor.run();
  // Tasks still under way (the server's last state, the stop) finish first, so the parts go on the main actor.
  actor.runUntil([&] { return !app || app->isIdle(); }, std::chrono::seconds(2));
  bool gone = false;
  boost::asio::post(actor.executor(), [&] {
    instance.stopListening();
    consent.reset();
    report.reset();
    app.reset();
    gone = true;
  });
  actor.runUntil([&] { return gone; });
  actor.runUntilIdle();
  return 0;
}

int runWithWindows(int argc, char** argv, const jx::ProcessLaunch& launch, const Arguments& arguments,
                   jx::SingleInstance& instance) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::cerr << "vellumar-redozo: no X display (DISPLAY is not set); use scripts/run, which starts one, "
                 "or --headless\n";
    return 2;
  }
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Vellumar Redozo");
  // Window titles name the page, followed by this.
  QApplication::setApplicationDisplayName("Vellumar Redozo");
  QApplication::setApplicationVersion(JX_VERSION);
  QApplication::setDesktopFileName("vellumar-redozo");
  QApplication::setQuitOnLastWindowClosed(false);
  jx::QtMainActor actor;
  std::optional<jx::AppEnvironment> app;
  std::optional<jx::AppShell> shell;
  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    app->quit([] { QCoreApplication::quit(); });
  };
  app.emplace(actor, launch, quit,
              jx::AppEnvironment::Desktop{.copyText = jx::desktop::copyText,
                                          .chooseFilesToSend = jx::desktop::chooseFilesToSend,
                                          .chooseReceiveFolder = jx::desktop::chooseReceiveFolder});
  onTerminationSignal(actor, quit);
  shell.emplace(*app, quit);
  logStart(*app, false);
  instance.listen(actor.executor(), [&] { shell->showMainWindow(); });
  // Under the test runner the window stays closed and nothing else happens.
  shell->finishLaunching(arguments.loginItem || app->environment().isTestRunner);
  QObject::connect(&qt, &QGuiApplication::applicationStateChanged, [&](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) app->becameActive();
  });
  app->launch(true);
  const int status = QApplication::exec();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!app->isIdle() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  instance.stopListening();
  shell.reset();
  app.reset();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that has gone ends its connection, never the process, whichever write meets it first.
  jx::system::ignoreBrokenPipes();
  jx::system::keepLargeAllocationsMapped();
  // Read before anything can replace the executable, for a relaunch later.
  const auto launch = jx::ProcessLaunch::current(argc, argv);
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      arguments.headless = true;
    } else if (arg == "--login-item") {
      arguments.loginItem = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "vellumar-redozo " << JX_VERSION << "\n";
      return 0;
    } else {
      std::cerr << "vellumar-redozo: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  jx::log::configureFromEnvironment();
  // One instance per user session: a second launch brings the first one's window up and ends.
  std::string reason;
  auto instance = jx::SingleInstance::claim(jx::SingleInstance::defaultFolder(), &reason);
  if (!instance) {
    std::cout << "vellumar-redozo: " << reason << "\n";
    return 0;
  }
  return arguments.headless ? runHeadless(launch, *instance) : runWithWindows(argc, argv, launch, arguments, *instance);
}
