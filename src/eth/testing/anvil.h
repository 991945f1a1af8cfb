// An EVM dev node (anvil) for tests: started on 127.0.0.1 with a free port, a fixed chain
// id, a pinned hardfork and a test mnemonic; ready once eth_chainId answers; stopped, with
// every process it started, when the Anvil is destroyed. Several may run at once.
//
//   auto node = eth::testing::Anvil::Start({.chain_id = 1337});
//   ASSERT_TRUE(node) << node.error().message();
//   auto block = (*node)->Call("eth_blockNumber");
//
// Call is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "eth/keys.h"

namespace pelto::eth::testing {

inline constexpr std::string_view kTestMnemonic = "test test test test test test test test test test test junk";

struct AnvilOptions {
  std::uint64_t chain_id = 31337;
  // Pinned so that a new release's default cannot change what the tests see. A hardfork
  // before "london" gives blocks without a base fee.
  std::string hardfork = "prague";
  // False: transactions wait in the pool until "evm_mine" (or "anvil_mine") is called.
  bool auto_mine = true;
  std::string mnemonic = std::string(kTestMnemonic);
  int accounts = 10;
};

class Anvil {
 public:
  static base::Result<std::unique_ptr<Anvil>> Start(const AnvilOptions& options = {});
  ~Anvil();
  Anvil(const Anvil&) = delete;
  Anvil& operator=(const Anvil&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return port_; }
  const AnvilOptions& options() const { return options_; }
  // The dev accounts' keys, in the node's order (each holds 10000 ether).
  const std::vector<PrivateKey>& keys() const { return keys_; }

  // One JSON-RPC call: the result, or the node's error as "<code>: <message>".
  base::Result<base::Json> Call(std::string_view method, base::Json params = base::Json::array()) const;

  // The node's process id (its process group's too).
  int pid() const;

  // The path of the anvil program this build uses.
  static std::string ProgramPath();

  struct Process;

 private:
  Anvil() = default;
  AnvilOptions options_;
  std::string url_;
  std::uint16_t port_ = 0;
  std::vector<PrivateKey> keys_;
  std::unique_ptr<Process> process_;
};

}  // namespace pelto::eth::testing
