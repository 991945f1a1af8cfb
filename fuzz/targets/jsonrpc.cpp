// A node's JSON-RPC reply: the envelope's checks, then the result read as each kind of
// record the client asks for. Nothing a node sends may crash the reader.
#include "base/json.h"
#include "eth/client.h"
#include "eth/rpc.h"
#include "eth/transaction.h"
#include "fuzz_target.h"

namespace eth = pelto::eth;

PELTO_FUZZ_TARGET(jsonrpc) {
  auto reply = pelto::base::ParseJson(input);
  if (!reply) return;
  auto any = eth::DecodeRpcReply(*reply);
  auto result = eth::DecodeRpcReply(*reply, 1);
  // An answer to request 1 is an answer; the form without an id check takes it too.
  PELTO_FUZZ_CHECK(!result || any);
  if (!result) return;
  auto read = [](const pelto::base::Json& j) {
    (void)eth::LogFromJson(j);
    (void)eth::HeaderFromJson(j);
    (void)eth::ReceiptFromJson(j);
    (void)eth::TransactionFromJson(j);
  };
  read(*result);
  if (result->is_array()) {
    for (const auto& element : *result) read(element);
  }
}
