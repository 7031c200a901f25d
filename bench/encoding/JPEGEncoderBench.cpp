// Capture-to-encoded time of our JPEG encoder against TurboJPEG alone, 1920x1080, quality 75, 4:2:0, one core.
//
// Ours: a captured BGRA picture handed to JPEGEncoder::encode until its EncodedFrame arrives (rate control,
// hand-over to the encoder thread, TurboJPEG straight from BGRA, one copy into the frame buffer). The reference:
// the call tjbench times, tjCompress2 from BGRX into a buffer allocated once, on the same frames, taken in turn
// with ours frame by frame. tjbench's own figure for one of the frames (run before and after, averaged) is printed
// as a cross-check. Goal: ours at most 1.1 times the reference.
//
// Run: scripts/bench JPEGEncoderBench [frames per content, default 300]

#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "capture/JPEGEncoder.h"
#include "encoding/EncodingBench.h"

namespace jx::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

class Reference {
 public:
  Reference() : handle_(tjInitCompress()), capacity_(tjBufSize(width, height, TJSAMP_420)) {
    buffer_ = tjAlloc(static_cast<int>(capacity_));
  }
  ~Reference() {
    tjFree(buffer_);
    tjDestroy(handle_);
  }

  void encode(const media::PixelBuffer& picture) {
    unsigned long size = capacity_;
    const auto start = SteadyClock::now();
    tjCompress2(handle_, picture.plane(0), width, picture.bytesPerRow(0), height, TJPF_BGRX, &buffer_, &size,
                TJSAMP_420, 75, TJFLAG_NOREALLOC);
    run.millis.push_back(millisSince(start, SteadyClock::now()));
    run.bytes += size;
  }

  Run run;

 private:
  tjhandle handle_;
  unsigned long capacity_;
  unsigned char* buffer_ = nullptr;
};

void writePPM(const media::PixelBuffer& picture, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << picture.width() << " " << picture.height() << "\n255\n";
  std::vector<char> row(static_cast<std::size_t>(picture.width()) * 3);
  for (int y = 0; y < picture.height(); ++y) {
    const std::uint8_t* source = picture.plane(0) + static_cast<std::ptrdiff_t>(y) * picture.bytesPerRow(0);
    for (int x = 0; x < picture.width(); ++x) {
      row[x * 3 + 0] = static_cast<char>(source[x * 4 + 2]);
      row[x * 3 + 1] = static_cast<char>(source[x * 4 + 1]);
      row[x * 3 + 2] = static_cast<char>(source[x * 4 + 0]);
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
}

// tjbench's compression time per picture in milliseconds, from its Mpixels per second; nothing when it fails.
std::optional<double> tjbenchMillis(const std::filesystem::path& image) {
  const std::string command =
      "tjbench '" + image.string() + "' 75 -subsamp 420 -bgrx -benchtime 3 -warmup 1 -quiet -nowrite 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("BGRX")) continue;
    std::istringstream fields(line);
    std::string format, order, subsampling;
    int quality = 0, imageWidth = 0, imageHeight = 0;
    double megapixelsPerSecond = 0;
    fields >> format >> order >> subsampling >> quality >> imageWidth >> imageHeight >> megapixelsPerSecond;
    if (megapixelsPerSecond > 0) return static_cast<double>(width) * height / (megapixelsPerSecond * 1e6) * 1000;
  }
  std::fprintf(stderr, "tjbench gave no result:\n%s", output.c_str());
  return std::nullopt;
}

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  using namespace jx;
  using namespace jx::bench;
  const int count = argc > 1 ? std::max(std::atoi(argv[1]), 20) : 300;
  jx::log::setLevel(spdlog::level::off);
  const int core = pinToOneCore();
  std::printf("JPEG %dx%d quality 75, 4:2:0, %d frames per content, all on core %d\n", width, height, count, core);
  const auto folder = std::filesystem::temp_directory_path() / ("jx-jpeg-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  for (Content content : {Content::desktop, Content::motion}) {
    // Frame by frame in turn, so that whatever else the machine does weighs on both alike.
    SystemClock clock;
    TimedEncoder ours(JPEGEncoder::create(width, height, {0.75, 30}, {}, clock));
    Reference reference;
    media::PixelBufferPool pool(media::PixelFormat::bgra, width, height, 3);
    for (int index = 0; index < count; ++index) {
      auto picture = pool.makeBuffer();
      draw(content, *picture, index);
      reference.encode(*picture);
      ours.encode(std::move(picture), clock.now());
    }
    auto still = media::PixelBuffer::create(media::PixelFormat::bgra, width, height);
    draw(content, *still, 60);
    const auto image = folder / "picture.ppm";
    writePPM(*still, image);
    const auto tjbench = tjbenchMillis(image);

    const Stats o = stats(ours.run.millis);
    const Stats r = stats(reference.run.millis);
    std::printf("%-12s ours (capture to encoded)  median %6.2f ms  p95 %6.2f ms  %6.1f kB/frame\n", contentName(content),
                o.median, o.p95, ours.run.bytes / 1000.0 / count);
    std::printf("%-12s tjCompress2                median %6.2f ms  p95 %6.2f ms  %6.1f kB/frame\n", "", r.median,
                r.p95, reference.run.bytes / 1000.0 / count);
    std::printf("%-12s ratio                      median %6.2fx    p95 %6.2fx    (goal: at most 1.1x)\n", "",
                o.median / r.median, o.p95 / r.p95);
    if (tjbench)
      std::printf("%-12s tjbench on frame 60        mean   %6.2f ms\n", "", *tjbench);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
