/*
 * Calls, transactions and event queries for one contract at a fixed address. Arguments are packed
 * through the ABI, sent to the backend, and the answer is unpacked through the same ABI. Read
 * calls go through CallRaw, transactions through RawTransact, and both event paths get their
 * topics from TopicRules. Failures from the ABI, the backend or the signer are returned at once,
 * so later steps can rely on the earlier ones.
 */
#include "eth/bind.h"

#include "eth/signer.h"

namespace pelto::eth {
namespace {

// Returns a reference, so the fallback context is static: a local one would be gone by the time
// the caller used it.
const base::Ctx& CtxOf(const CallOpts* opts) {
  static const base::Ctx background = base::Ctx::Background();
  return opts != nullptr ? opts->ctx : background;
}

}  // namespace

TransactOpts NewKeyedTransactor(const PrivateKey& key, const U256& chain_id) {
  // The signer keeps its own copy of the key, so it stays usable after the caller's key is gone.
  // Copies of the signer share that one copy through the pointer.
  auto owned = std::make_shared<const PrivateKey>(key);
  const Address from = key.address();
  return TransactOpts{
      .from = from,
      .signer = [owned, from, chain_id](const Address& who, const Transaction& tx) -> base::Result<Transaction> {
        // A key can sign only for its own address. Without this check a changed opts.from would
        // give a transaction whose nonce was looked up for one account and whose signature belongs
        // to another.
        if (who != from) return base::Fail(kErrNotAuthorized);
        return SignTransaction(tx, chain_id, *owned);
      },
  };
}

base::Result<std::vector<AbiValue>> BoundContract::Call(const CallOpts* opts, std::string_view method,
                                                        std::span<const AbiValue> args) const {
  PELTO_ASSIGN_OR_RETURN(Bytes output, CallRaw(opts, method, args));
  return abi_->Unpack(method, output);
}

base::Result<Bytes> BoundContract::CallRaw(const CallOpts* opts, std::string_view method,
                                           std::span<const AbiValue> args) const {
  PELTO_ASSIGN_OR_RETURN(Bytes input, abi_->Pack(method, args));
  const base::Ctx& ctx = CtxOf(opts);
  CallMsg msg{.to = address_, .data = std::move(input)};
  if (opts != nullptr) msg.from = opts->from;

  // The first setting that is present wins: pending, then block hash, then block number, else the
  // latest block. A caller that sets both pending and a number gets pending.
  BlockRef block = BlockRef::Latest();
  if (opts != nullptr && opts->pending) {
    block = BlockRef::Pending();
  } else if (opts != nullptr && opts->block_hash) {
    block = BlockRef::ByHash(*opts->block_hash);
  } else if (opts != nullptr && opts->block_number) {
    block = BlockRef::Number(*opts->block_number);
  }
  PELTO_ASSIGN_OR_RETURN(Bytes output, backend_->CallContract(ctx, msg, block));

  const AbiMethod* m = abi_->Method(method);
  // A method without outputs may rightly return nothing, so it is not checked. The code is looked
  // up at the same block as the call, since a contract may exist now but not at an older block. If
  // there is code, the empty output is returned as it is, and Call then gets the decoding error
  // from Unpack.
  if (output.empty() && m != nullptr && !m->outputs.empty()) {
    // An empty answer usually means there is nothing at the address: say so rather than
    // leave the caller with a decoding error.
    auto code = opts != nullptr && opts->pending ? backend_->PendingCodeAt(ctx, address_)
                                                 : backend_->CodeAt(ctx, address_, block);
    if (!code) return base::Fail(code.error());
    if (code->empty()) return base::Fail(kErrNoCode);
  }
  return output;
}

base::Result<Transaction> BoundContract::Transact(const TransactOpts& opts, std::string_view method,
                                                  std::span<const AbiValue> args) const {
  PELTO_ASSIGN_OR_RETURN(Bytes input, abi_->Pack(method, args));
  return RawTransact(opts, std::move(input));
}

// Fills in what the options leave open, in a fixed order: nonce, fees, gas, signature, sending.
// The gas estimate needs the fees, and the signature covers all the fields before it.
base::Result<Transaction> BoundContract::RawTransact(const TransactOpts& opts, Bytes data) const {
  const base::Ctx& ctx = opts.ctx;
  // Tested first, so a missing signer costs no backend requests.
  if (!opts.signer) return base::Fail(kErrNoSigner);
  Transaction tx{.to = address_, .value = opts.value, .data = std::move(data), .access_list = opts.access_list};

  if (opts.nonce) {
    tx.nonce = *opts.nonce;
  } else {
    PELTO_ASSIGN_OR_RETURN(tx.nonce, backend_->PendingNonceAt(ctx, opts.from));
  }

  // A gas price asks for a legacy transaction; otherwise the chain decides: with a base fee
  // in its latest header a dynamic-fee one, else legacy at the suggested price.
  std::optional<U256> base_fee;
  if (!opts.gas_price) {
    PELTO_ASSIGN_OR_RETURN(Header head, backend_->HeaderByNumber(ctx, BlockRef::Latest()));
    base_fee = head.base_fee;
  }
  if (base_fee) {
    tx.type = TxType::kDynamicFee;
    if (opts.gas_tip_cap) {
      tx.max_priority_fee_per_gas = *opts.gas_tip_cap;
    } else {
      PELTO_ASSIGN_OR_RETURN(tx.max_priority_fee_per_gas, backend_->SuggestGasTipCap(ctx));
    }
    if (opts.gas_fee_cap) {
      tx.max_fee_per_gas = *opts.gas_fee_cap;
    } else {
      // Twice the base fee leaves room for it to rise before inclusion: base fee 100 and tip 2
      // give a cap of 202. The checked arithmetic returns an error on overflow instead of wrapping
      // to a tiny cap.
      PELTO_ASSIGN_OR_RETURN(U256 doubled, CheckedMul(*base_fee, U256(2)));
      PELTO_ASSIGN_OR_RETURN(tx.max_fee_per_gas, CheckedAdd(tx.max_priority_fee_per_gas, doubled));
    }
    // Can only trigger for a cap the caller supplied, because the computed one already contains
    // the tip.
    if (tx.max_fee_per_gas < tx.max_priority_fee_per_gas) {
      return base::Fail(fmt::format("maxFeePerGas ({}) < maxPriorityFeePerGas ({})", tx.max_fee_per_gas.str(),
                                    tx.max_priority_fee_per_gas.str()));
    }
  } else {
    tx.type = opts.access_list.empty() ? TxType::kLegacy : TxType::kAccessList;
    if (opts.gas_price) {
      tx.gas_price = *opts.gas_price;
    } else {
      PELTO_ASSIGN_OR_RETURN(tx.gas_price, backend_->SuggestGasPrice(ctx));
    }
  }

  // A limit of 0 means "estimate". With a limit given, both the code check and the estimate are
  // skipped.
  if (opts.gas_limit != 0) {
    tx.gas = opts.gas_limit;
  } else {
    // An estimate against an address without code would succeed and waste the gas.
    PELTO_ASSIGN_OR_RETURN(Bytes code, backend_->PendingCodeAt(ctx, address_));
    if (code.empty()) return base::Fail(kErrNoCode);
    CallMsg msg{.from = opts.from, .to = address_, .value = tx.value, .data = tx.data, .access_list = tx.access_list};
    if (tx.type == TxType::kDynamicFee) {
      msg.gas_fee_cap = tx.max_fee_per_gas;
      msg.gas_tip_cap = tx.max_priority_fee_per_gas;
    } else {
      msg.gas_price = tx.gas_price;
    }
    PELTO_ASSIGN_OR_RETURN(tx.gas, backend_->EstimateGas(ctx, msg));
  }

  // The signer must see the finished transaction; changing a field afterwards would invalidate the
  // signature.
  PELTO_ASSIGN_OR_RETURN(Transaction signed_tx, opts.signer(opts.from, tx));
  // With no_send the signed transaction is returned without being broadcast, though the backend
  // may still have been asked for nonce, fees and gas.
  if (!opts.no_send) PELTO_TRY(backend_->SendTransaction(ctx, signed_tx));
  return signed_tx;
}

// Builds one list of accepted hashes per topic position: the event id first, then the caller's
// values for each indexed input in declared order. Values within a list are alternatives, and an
// empty list leaves its position open.
base::Result<std::vector<std::vector<Hash>>> BoundContract::TopicRules(
    std::string_view event, const std::vector<std::vector<AbiValue>>& indexed) const {
  const AbiEvent* e = abi_->Event(event);
  if (e == nullptr) return base::Fail(fmt::format("abi: event '{}' not found", event));
  std::vector<const AbiParam*> indexed_inputs;
  for (const auto& in : e->inputs) {
    if (in.indexed) indexed_inputs.push_back(&in);
  }
  // Fewer lists than indexed inputs are fine and leave the later inputs unrestricted; more would
  // index past the end of indexed_inputs below.
  if (indexed.size() > indexed_inputs.size()) return base::Fail("abi: more topic rules than indexed inputs");
  std::vector<std::vector<Hash>> rules;
  rules.push_back(e->anonymous ? std::vector<Hash>{} : std::vector<Hash>{e->id});
  for (std::size_t i = 0; i < indexed.size(); ++i) {
    std::vector<Hash> alternatives;
    for (const auto& v : indexed[i]) {
      PELTO_ASSIGN_OR_RETURN(Hash h, TopicOf(indexed_inputs[i]->type, v));
      alternatives.push_back(h);
    }
    rules.push_back(std::move(alternatives));
  }
  return rules;
}

// Without options the range runs from block 0 to the latest block, which can be a very large query
// on a public chain.
base::Result<LogFeed> BoundContract::FilterLogs(const FilterOpts* opts, std::string_view event,
                                                const std::vector<std::vector<AbiValue>>& indexed) const {
  PELTO_ASSIGN_OR_RETURN(auto rules, TopicRules(event, indexed));
  FilterQuery q{.from_block = BlockRef::Number(opts != nullptr ? opts->start : 0),
                .to_block = opts != nullptr && opts->end ? BlockRef::Number(*opts->end) : BlockRef::Latest(),
                .addresses = {address_},
                .topics = std::move(rules)};
  static const base::Ctx background = base::Ctx::Background();
  PELTO_ASSIGN_OR_RETURN(std::vector<Log> logs, backend_->FilterLogs(opts != nullptr ? opts->ctx : background, q));
  return LogFeed{.logs = std::move(logs)};
}

base::Result<std::shared_ptr<Subscription>> BoundContract::WatchLogs(
    const WatchOpts* opts, std::string_view event, const std::vector<std::vector<AbiValue>>& indexed,
    std::shared_ptr<base::Channel<Log>> sink) const {
  // The handler holds a share of the channel, so the channel lives as long as the handler does. A
  // failed Send is passed on as the value false, not as an error.
  return WatchLogs(opts, event, indexed, [sink = std::move(sink)](const base::Ctx& stop, Log log) -> base::Result<bool> {
    return sink->Send(stop, std::move(log)).has_value();
  });
}

base::Result<std::shared_ptr<Subscription>> BoundContract::WatchLogs(const WatchOpts* opts, std::string_view event,
                                                                     const std::vector<std::vector<AbiValue>>& indexed,
                                                                     LogHandler handler) const {
  PELTO_ASSIGN_OR_RETURN(auto rules, TopicRules(event, indexed));
  // No end block is set, and the start is set only when the options give one.
  FilterQuery q{.addresses = {address_}, .topics = std::move(rules)};
  if (opts != nullptr && opts->start) q.from_block = BlockRef::Number(*opts->start);
  static const base::Ctx background = base::Ctx::Background();
  return backend_->SubscribeLogs(opts != nullptr ? opts->ctx : background, q, std::move(handler));
}

// The name picks the event, and DecodeLog then compares the log's first topic with it, so a log of
// another event gives an error and not misread values.
base::Result<std::vector<AbiValue>> BoundContract::UnpackLog(std::string_view event, const Log& log) const {
  const AbiEvent* e = abi_->Event(event);
  if (e == nullptr) return base::Fail(fmt::format("abi: event '{}' not found", event));
  return DecodeLog(*e, log);
}

}  // namespace pelto::eth
