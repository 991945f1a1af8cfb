/*
 * Builds a network's map of node names to URLs and wraps each entry in a single-node reader.
 * NewEthReader calls GetNodes, which calls GetCustomNode. GetNodes drops an error from
 * GetCustomNode and turns to the network's defaults, so the reason for a failure reaches only a
 * direct caller of GetCustomNode.
 */
#include "quillon/util/nodes.h"

#include <filesystem>

#include "base/json.h"
#include "base/text.h"

namespace pelto::quillon::util {

base::Result<NodeList> GetCustomNode(const networks::Network& network, const NodeListOptions& options) {
  if (!options.host.home) return base::Fail("could not determine the home directory");
  std::string path = (std::filesystem::path(*options.host.home) / kNodesFileName).string();
  // Lstat describes the link itself rather than its target, which lets the branch below resolve it
  // by hand.
  PELTO_ASSIGN_OR_RETURN(base::FileInfo info, options.fs->Lstat(path));
  if (info.is_symlink) {
    PELTO_ASSIGN_OR_RETURN(std::string target, options.fs->ReadLink(path));
    // A dotfile manager's relative link is relative to the folder it lies in, not to
    // wherever the program happens to run.
    std::filesystem::path t(target);
    path = t.is_absolute() ? target : (std::filesystem::path(*options.host.home) / t).string();
  }
  PELTO_ASSIGN_OR_RETURN(std::string data, options.fs->ReadFile(path, kMaxNodesFileBytes));
  PELTO_ASSIGN_OR_RETURN(base::Json j, base::ParseJson(data));
  if (!j.is_object()) return base::Fail(base::JsonTypeError(j, "", "object"));
  auto it = j.find(network.GetName());
  if (it == j.end()) return base::Fail("could not get node from custom file");
  if (!it->is_object()) return base::Fail(base::JsonTypeError(*it, network.GetName(), "object"));
  NodeList out;
  for (const auto& [name, url] : it->items()) {
    // One value that is not a string rejects the whole entry, so a partly valid list is never
    // returned.
    if (!url.is_string()) return base::Fail(base::JsonTypeError(url, name, "string"));
    out[name] = url.get<std::string>();
  }
  return out;
}

NodeList GetNodes(const networks::Network& network, const NodeListOptions& options) {
  auto custom = GetCustomNode(network, options);
  // The test is for success, not for content: an entry of {} gives an empty list and still keeps
  // the defaults out.
  NodeList nodes = custom ? std::move(*custom) : network.GetDefaultNodes();
  if (auto it = options.host.env.find(network.GetNodeVariableName()); it != options.host.env.end()) {
    std::string url(base::TrimSpace(it->second));
    // Assignment through operator[] overwrites a file node that already has this name; a value
    // that trims to nothing leaves the list as it was.
    if (!url.empty()) nodes[std::string(kCustomNodeName)] = std::move(url);
  }
  return nodes;
}

std::shared_ptr<reader::EthReader> NewEthReader(const std::shared_ptr<networks::Network>& network,
                                                const NodeListOptions& options) {
  reader::NodeMap nodes;
  if (network) {
    for (const auto& [name, url] : GetNodes(*network, options))
      nodes[name] = std::make_shared<reader::OneNodeReader>(name, url, options.node);
  }
  return std::make_shared<reader::EthReader>(std::move(nodes), network);
}

}  // namespace pelto::quillon::util
