/*
 * Converts the list of virtual displays to and from one JSON array, logging failures instead of
 * returning them.
 */
#include "displays/DisplayStore.h"

namespace jx {

namespace {

json::Result<std::vector<VirtualDisplayConfiguration>> decode(const json::Json& document) {
  if (!document.is_array()) return Unexpected(json::Error{"expected an array, found " + json::typeName(document)});
  std::vector<VirtualDisplayConfiguration> configurations;
  // One bad record rejects the whole document, and its message counts from 1: a fault in
  // document[0] is reported as "record 1".
  for (std::size_t i = 0; i < document.size(); ++i) {
    auto configuration = VirtualDisplayConfiguration::fromJson(document[i]);
    if (!configuration)
      return Unexpected(json::Error{"record " + std::to_string(i + 1) + ": " + configuration.error().message});
    configurations.push_back(std::move(*configuration));
  }
  return configurations;
}

}  // namespace

std::vector<VirtualDisplayConfiguration> DisplayStore::load() const {
  auto read = folder_.readStored(kFileName, decode);
  if (!read) {
    log_->error("Saved displays could not be read, starting empty: {}; {}", read.error().message,
                read.error().setAside);
    return {};
  }
  // A successful read can still hold no value, which becomes an empty list without a log entry.
  return std::move(*read).value_or(std::vector<VirtualDisplayConfiguration>{});
}

void DisplayStore::save(const std::vector<VirtualDisplayConfiguration>& configurations) const {
  // Starting from an explicit array makes an empty list save as [], which decode accepts on the
  // next load.
  json::Json document = json::Json::array();
  for (const auto& configuration : configurations) document.push_back(configuration.toJson());
  if (auto written = folder_.writeJson(kFileName, document); !written)
    log_->error("Displays could not be saved: {}", written.error().message);
}

}  // namespace jx
