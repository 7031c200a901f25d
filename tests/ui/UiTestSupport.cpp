#include "ui/UiTestSupport.h"

#include <QFontInfo>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

#include "displays/DisplayStore.h"

namespace jx::test {

namespace {

constexpr const char* kFontFamily = "DejaVu Sans";

}  // namespace

QApplication& uiApplication() {
  static QApplication* application = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Whatever the desktop would choose stays out of the pictures.
    qunsetenv("QT_QPA_PLATFORMTHEME");
    qunsetenv("QT_SCALE_FACTOR");
    static int argc = 1;
    static char name[] = "ui-test";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(QApplication::style()->standardPalette());
    QFont font(kFontFamily);
    font.setPixelSize(13);
    QApplication::setFont(font);
    return made;
  }();
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), kFontFamily)
      << "the windows' pictures need the font " << kFontFamily << " (Debian package fonts-dejavu-core)";
  return *application;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void spinFor(std::chrono::milliseconds duration) {
  spinUntil([] { return false; }, duration);
}

QImage snapshot(QWidget& widget, const std::string& name) {
  if (!widget.isVisible()) widget.show();
  // Posted work (bindings, layouts, deferred deletions) first.
  spinFor(std::chrono::milliseconds(50));
  QImage image = widget.grab().toImage();
  if (!name.empty()) {
    const auto folder = std::filesystem::path(JX_BUILD_DIR) / "snapshots";
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + ".png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
  }
  return image;
}

void click(QWidget* widget, std::optional<QPoint> position) {
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, position.value_or(widget->rect().center()));
}

WindowRig::WindowRig() : WindowRig(Options{}) {}

WindowRig::Options WindowRig::setupAt(std::optional<std::string> step, bool screenRecording, bool controlPermission) {
  Options options;
  options.setupStep = std::move(step);
  options.screenRecording = screenRecording;
  options.controlPermission = controlPermission;
  return options;
}

WindowRig::WindowRig(Options options)
    : application_(uiApplication()),
      dataFolder_(folder_.path() / "data"),
      addresses_(options.addresses),
      autostart_(folder_.path() / "autostart") {
  env_.emplace(Environment{actor_, pool_, clock_, random_, settings_, dataFolder_, false, "127.0.0.1"});
  setup_.screenRecording = options.screenRecording;
  setup_.controlPermission = options.controlPermission;
  access_.granted = options.screenRecording;
  checkEnv_.emplace(Environment{actor_, pool_, checkClock_, random_, settings_, dataFolder_, false, "127.0.0.1"});
  if (options.setupStep) settings_.set(Onboarding::kStepKey, *options.setupStep);
  if (options.savedDisplays > 0) {
    std::vector<VirtualDisplayConfiguration> saved;
    for (int index = 0; index < options.savedDisplays; ++index) {
      VirtualDisplayConfiguration configuration;
      configuration.id = Uuid::random(random_);
      configuration.name = "Display " + std::to_string(index + 1);
      configuration.width = 1280;
      configuration.height = 720;
      saved.push_back(configuration);
    }
    DisplayStore(DataFolder(folder_.path() / "data"), log::logger("store")).save(saved);
  }

  ServerController::Options controllerOptions;
  controllerOptions.ports = {0, 0, 0, 0, 0};
  controllerOptions.advertise = false;
  controllerOptions.watchNetwork = false;
  controllerOptions.pin = "482913";
  controllerOptions.lanAddresses = [this] { return addresses_; };
  controllerOptions.localHostName = [] { return std::optional<std::string>(); };
  // Received files, and the receive folder's probe, stay in the test's own folder.
  controllerOptions.downloadsFolder = folder_.path() / "Downloads";
  const bool permitted = options.controlPermission;
  EventPoster poster{
      .hasAccess = [permitted] { return permitted; }, .requestAccess = [] {}, .post = [](const SystemEvent&) {}};
  controller_ = ServerController::create(
      *env_, SharingPlatform{displays_, bridge_, capture_, access_, nullptr, poster, {}}, std::move(controllerOptions));
  loginItem_.emplace(actor_, AutostartEntry(autostart_, std::filesystem::read_symlink("/proc/self/exe")));
  onboarding_.emplace(*env_, setup_.system());
  check_.emplace(*checkEnv_, browse_.browse());
  models_.emplace(ui::WindowModels{.mainActor = actor_,
                                   .server = *controller_,
                                   .loginItem = *loginItem_,
                                   .onboarding = *onboarding_,
                                   .localNetworkCheck = *check_,
                                   .captureAccess = access_,
                                   .settings = settings_,
                                   .canAddDisplays = options.canAddDisplays,
                                   .quit = [this] { ++quits_; }});
}

WindowRig::~WindowRig() {
  keptViewers_.clear();
  if (controller_->isRunning()) stopSharing();
  std::optional<bool> tornDown;
  asio::co_spawn(
      actor_.executor(),
      [](ServerController& controller) -> Task<void> {
        co_await controller.manager().tearDownAllDisplays();
      }(*controller_),
      [&](std::exception_ptr) { tornDown = true; });
  spinUntil([&] { return tornDown.has_value(); });
  // Deferred deletions of the windows' widgets, then the models they showed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  models_.reset();
  check_.reset();
  onboarding_.reset();
  loginItem_.reset();
  spinUntil([&] { return controller_.use_count() == 1; }, std::chrono::seconds(5));
  controller_.reset();
  spinFor(std::chrono::milliseconds(20));
}

void WindowRig::activate(int index) {
  const auto configuration = controller_->manager().configurations().at(static_cast<std::size_t>(index));
  std::optional<bool> done;
  asio::co_spawn(
      actor_.executor(),
      [](VirtualDisplayManager& manager, VirtualDisplayConfiguration configuration) -> Task<void> {
        co_await manager.activate(std::move(configuration), false);
      }(controller_->manager(), configuration),
      [&](std::exception_ptr) { done = true; });
  EXPECT_TRUE(spinUntil([&] { return done.has_value(); }));
  EXPECT_TRUE(controller_->manager().isActive(configuration.id));
}

void WindowRig::startSharing() {
  controller_->turnOn();
  EXPECT_TRUE(spinUntil([&] { return controller_->isRunning(); })) << controller_->lastError().value_or("");
}

void WindowRig::stopSharing() {
  controller_->turnOff();
  EXPECT_TRUE(spinUntil([&] { return !controller_->isRunning(); }));
}

std::unique_ptr<TestViewer> WindowRig::connectViewer(const std::string& name) {
  TestViewer::Options options;
  options.port = controller_->webSocketPort().value_or(0);
  options.name = name;
  auto connected = TestViewer::connect(options);
  EXPECT_TRUE(connected);
  if (!connected) return nullptr;
  auto viewer = std::move(*connected);
  EXPECT_TRUE(whileSpinning([&] { return viewer->pairWithHello("482913"); }));
  return viewer;
}

}  // namespace jx::test
