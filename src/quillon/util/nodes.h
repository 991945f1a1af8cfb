// Which JSON-RPC nodes the chain-tool layer asks for a network, and the multi-node reader
// over them.
//
// A network's node list is its default map, replaced whole by its entry in "nodes.json"
// of the home folder (keyed by the network's primary name), plus "custom-node" from the
// network's node variable. The file and the environment are read anew at every call; the
// network's own map is never changed. Safe from any thread: calls share nothing mutable.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "paths/paths.h"
#include "quillon/networks/networks.h"
#include "quillon/util/reader/reader.h"

namespace pelto::quillon::util {

inline constexpr std::string_view kCustomNodeName = "custom-node";
inline constexpr std::string_view kNodesFileName = "nodes.json";
// The most of "nodes.json" that is read.
inline constexpr std::size_t kMaxNodesFileBytes = std::size_t{16} << 20;

using NodeList = std::map<std::string, std::string>;

struct NodeListOptions {
  // The home folder and the environment.
  paths::Host host = paths::CurrentHost();
  const base::FileSystem* fs = &base::RealFileSystem();
  // The single-node readers' request deadline.
  reader::NodeOptions node{};
};

// The file's list for the network. Fails when the home folder is unknown, the file (or
// the target of a link in its place, taken from the link's folder when relative) cannot
// be read or decoded, or has no entry for the network: "could not get node from custom
// file".
base::Result<NodeList> GetCustomNode(const networks::Network& network, const NodeListOptions& options = {});

// The file's list, else the defaults, with "custom-node" from the environment.
NodeList GetNodes(const networks::Network& network, const NodeListOptions& options = {});

// A reader over GetNodes, each node unconnected until first used, with the network as its
// block explorer (none for a null network, which has no nodes either).
std::shared_ptr<reader::EthReader> NewEthReader(const std::shared_ptr<networks::Network>& network,
                                                const NodeListOptions& options = {});

}  // namespace pelto::quillon::util
