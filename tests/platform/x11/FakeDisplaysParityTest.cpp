// The fake the other subsystems test against must behave like the real layer: one scenario runs on both
// and every step must leave the same displays, screen and terminations.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>

#include "fakes/FakeDisplays.h"
#include "platform/x11/RandrDisplays.h"
#include "support/XorgServer.h"

namespace jx {
namespace {

// Everything a caller sees of the displays, by output name (display numbers may differ).
std::string picture(DisplayServices& displays) {
  auto active = displays.activeDisplays();
  std::ostringstream out;
  for (const auto& d : active) {
    const DisplayInfo* original = findDisplay(active, d.mirrorOf);
    out << fmt::format("{} '{}' {},{} {}x{} root {},{} main={} mirrors={} set={} virtual={} id={:x}/{:x}/{:x}",
                       d.outputName, d.name, d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height,
                       d.rootBounds.x, d.rootBounds.y, d.isMain, original ? original->outputName : "-",
                       d.inMirrorSet, d.isVirtual, d.identity.vendor, d.identity.product, d.identity.serial);
    if (d.isVirtual) out << fmt::format(" mode {} {}x{}@{}", d.mode.name, d.mode.pixelWidth, d.mode.pixelHeight, d.mode.refreshRate);
    out << "\n";
  }
  return out.str();
}

struct Outcome {
  std::vector<std::string> pictures;
  int terminations = 0;
};

// `switchOff` does what another client would do to an output.
Outcome scenario(DisplayServices& displays, HeadlessMainActor& actor,
             const std::function<void(DisplayServices&, DisplayId)>& switchOff) {
  Outcome run;
  // What a caller sees is read from the server; what the layer does about a change (a termination) happens when
  // the change is announced on the main actor, after the server has told the layer's event thread.
  int announced = 0;
  auto subscription = displays.observeChanges([&] { ++announced; });
  auto seen = [&] { run.pictures.push_back(picture(displays)); };
  auto changedThenSeen = [&] {
    int before = announced;
    EXPECT_TRUE(actor.runUntil([&] { return announced > before; }, std::chrono::seconds(10)))
        << "step " << run.pictures.size() << ": the change was not announced";
    seen();
  };
  auto make = [&](const char* name, std::uint32_t serial) {
    VirtualOutputDescription description;
    description.name = name;
    description.identity = {0x4A58, 0x1001, serial};
    return displays.createVirtualOutput(description, [&run] { ++run.terminations; });
  };
  auto a = make("A", 0xF0000001);
  auto b = make("B", 0x0000000B);
  if (!a || !b) return run;
  EXPECT_TRUE((*a)->applyModes({{1280, 720, 60}, {1024, 576, 60}}, false));
  EXPECT_TRUE((*b)->applyModes({{960, 540, 59.94}}, true));
  DisplayId main = mainDisplay(displays.activeDisplays())->id;
  changedThenSeen();

  DisplayConfiguration left;
  left.changes[(*a)->displayId()] = DisplayChange{DisplayPoint{-1280, 200}, std::nullopt, std::nullopt};
  EXPECT_TRUE(displays.configure(left));
  changedThenSeen();

  DisplayConfiguration mirror;  // B is 1920x1080 in pixels, the main display's size
  mirror.changes[(*b)->displayId()] = DisplayChange{std::nullopt, std::nullopt, main};
  EXPECT_TRUE(displays.configure(mirror));
  changedThenSeen();

  DisplayConfiguration below;
  below.changes[(*b)->displayId()] = DisplayChange{DisplayPoint{0, 1080}, std::nullopt, 0};
  below.primary = (*b)->displayId();
  EXPECT_TRUE(displays.configure(below));
  changedThenSeen();

  auto modes = displays.modes((*a)->displayId());
  DisplayConfiguration smaller;
  smaller.changes[(*a)->displayId()] = DisplayChange{std::nullopt, modes.back().id, std::nullopt};
  EXPECT_TRUE(displays.configure(smaller));
  changedThenSeen();

  DisplayConfiguration tooFar;
  tooFar.changes[(*a)->displayId()] = DisplayChange{DisplayPoint{40000, 0}, std::nullopt, std::nullopt};
  EXPECT_FALSE(displays.configure(tooFar));
  seen();  // refused: nothing changes

  a->reset();
  changedThenSeen();
  switchOff(displays, (*b)->displayId());
  EXPECT_TRUE(actor.runUntil([&] { return run.terminations == 1; }, std::chrono::seconds(10)))
      << "the output switched off from outside was not reported";
  seen();
  b->reset();
  changedThenSeen();
  return run;
}

TEST(FakeDisplaysParity, TheFakeFollowsTheRealLayer) {
  test::XorgServer& server = test::XorgServer::shared();
  ASSERT_EQ(server.run("xrandr --output DUMMY0 --mode 1920x1080").exitCode, 0);  // the fake's main screen

  HeadlessMainActor realActor;
  x11::RandrDisplays real(realActor, server.display());
  Outcome onX = scenario(real, realActor, [&](DisplayServices& displays, DisplayId id) {
    auto active = displays.activeDisplays();
    server.run("xrandr --output " + findDisplay(active, id)->outputName + " --off");
  });

  HeadlessMainActor fakeActor;
  test::FakeDisplays fake(fakeActor);
  Outcome inMemory = scenario(fake, fakeActor, [&](DisplayServices&, DisplayId id) { fake.switchOffFromOutside(id); });

  ASSERT_EQ(onX.pictures.size(), 9u);
  ASSERT_EQ(inMemory.pictures.size(), 9u);
  for (std::size_t step = 0; step < onX.pictures.size(); ++step) {
    // DUMMY0's own refresh differs (a server mode against the fake's plain 60 Hz); it is not compared.
    EXPECT_EQ(inMemory.pictures[step], onX.pictures[step]) << "step " << step;
  }
  EXPECT_EQ(onX.terminations, 1);
  EXPECT_EQ(inMemory.terminations, 1);
}

}  // namespace
}  // namespace jx
