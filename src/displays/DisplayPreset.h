#pragma once
// The preset sizes of the new-display sheet (Retina and Standard lists, from a table of real devices) and
// the limits of a custom size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jx {

// Which symbol names have an icon the application can draw. The bundled one looks in the resources;
// tests put in their own.
class SymbolImages {
 public:
  virtual ~SymbolImages() = default;
  // The icon of a symbol, or none when there is none of that name.
  virtual std::optional<std::filesystem::path> iconFor(std::string_view symbol) const = 0;
};

// Icons shipped in the resources folder as icons/<symbol>.svg.
class BundledSymbolImages final : public SymbolImages {
 public:
  explicit BundledSymbolImages(std::filesystem::path resourcesFolder) : folder_(std::move(resourcesFolder)) {}
  std::optional<std::filesystem::path> iconFor(std::string_view symbol) const override;

 private:
  std::filesystem::path folder_;
};

struct DisplayPreset {
  enum class Family { mac, iPad, iPhone, common };

  struct Device {
    std::string name;
    Family family = Family::mac;
    std::string systemImage;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    friend bool operator==(const Device&, const Device&) = default;
  };

  struct SizeLimits {
    struct Range {
      std::int64_t lowerBound = 0;
      std::int64_t upperBound = 0;
      bool contains(std::int64_t value) const { return value >= lowerBound && value <= upperBound; }
      friend bool operator==(const Range&, const Range&) = default;
    };
    Range width;
    Range height;

    // The smallest to the largest width and height of a non-empty preset list.
    static SizeLimits fromPresets(const std::vector<DisplayPreset>& presets);
    // "891 × 585 to 2560 × 1440"
    std::string rangeLabel() const;
    friend bool operator==(const SizeLimits&, const SizeLimits&) = default;
  };

  std::string name;
  Family family = Family::common;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool hiDPI = false;
  std::optional<Device> device;
  friend bool operator==(const DisplayPreset&, const DisplayPreset&) = default;

  // "1080p|1920x1080@1x": unique within each list.
  std::string id() const;
  // The device's symbol when there is an icon of that name, else the family's fallback symbol.
  std::string systemImage(const SymbolImages& symbols) const;

  // The device table, in order.
  static const std::vector<Device>& devices();
  // 20 device presets and 5 common sizes each, built once.
  static const std::vector<DisplayPreset>& retina();
  static const std::vector<DisplayPreset>& standard();
};

// "Mac", "iPad", "iPhone", "Common Sizes": the raw text, also the section title.
std::string_view rawValue(DisplayPreset::Family family);
// Exact match of the raw text only.
std::optional<DisplayPreset::Family> familyFromRawValue(std::string_view text);
std::string_view fallbackSymbol(DisplayPreset::Family family);

}  // namespace jx

template <>
struct std::hash<jx::DisplayPreset> {
  std::size_t operator()(const jx::DisplayPreset& preset) const noexcept;
};
