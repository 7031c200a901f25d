#include "displays/DisplayStore.h"

namespace jx {

std::vector<VirtualDisplayConfiguration> DisplayStore::load() const {
  auto fail = [this](const std::string& message) {
    log_->error("Saved displays could not be read, starting empty: {}", log::priv(message));
    return std::vector<VirtualDisplayConfiguration>{};
  };
  auto read = folder_.readJson(kFileName);
  if (!read) return fail(read.error().message);
  if (!*read) return {};
  const json::Json& document = **read;
  if (!document.is_array()) return fail("expected an array, found " + json::typeName(document));

  std::vector<VirtualDisplayConfiguration> configurations;
  for (std::size_t i = 0; i < document.size(); ++i) {
    auto configuration = VirtualDisplayConfiguration::fromJson(document[i]);
    if (!configuration) return fail("record " + std::to_string(i) + ": " + configuration.error().message);
    configurations.push_back(std::move(*configuration));
  }
  return configurations;
}

void DisplayStore::save(const std::vector<VirtualDisplayConfiguration>& configurations) const {
  json::Json document = json::Json::array();
  for (const auto& configuration : configurations) document.push_back(configuration.toJson());
  if (auto written = folder_.writeJson(kFileName, document); !written)
    log_->error("Displays could not be saved: {}", log::priv(written.error().message));
}

}  // namespace jx
