// The binding's header: records, the three parts, the binding and New<Type>.
#include <fmt/format.h>

#include "generate/abi/abigen/model.h"

namespace pelto::generate::abi {

std::string EmitHeader(Model& model) {
  const Options& o = model.options();
  const eth::Abi& abi = model.abi();
  const std::string& T = o.type;
  std::string body;

  if (!o.description_only) {
    // Records of functions with several outputs.
    std::string outputs;
    for (const auto& [name, m] : abi.methods()) {
      if (m.outputs.size() < 2) continue;
      std::string fields;
      for (std::size_t i = 0; i < m.outputs.size(); ++i) {
        const std::string field = m.outputs[i].name.empty() ? fmt::format("Out{}", i) : MemberName(m.outputs[i].name);
        fields += fmt::format("  {} {}{{}};\n", model.CppType(m.outputs[i].type, m.outputs[i].internal_type), field);
      }
      outputs += fmt::format("// The outputs of \"{}\".\nstruct {}{}Output {{\n{}}};\n\n", m.raw_name, T, MemberName(name), fields);
    }

    // Event records and iterators.
    std::string events;
    for (const auto& [name, e] : abi.events()) {
      std::string fields;
      for (const auto& in : e.inputs) fields += fmt::format("  {} {}{{}};\n", model.EventFieldType(in), MemberName(in.name));
      events += fmt::format(
          "// One \"{0}\" event.\nstruct {1}{2} {{\n{3}  eth::Log Raw{{}};  // the log it was decoded from\n}};\n"
          "using {1}{2}Iterator = eth::EventIterator<{1}{2}>;\n\n",
          e.raw_name, T, MemberName(name), fields);
    }

    std::string unpackers;
    for (const auto& [name, m] : abi.methods()) {
      if (!m.IsConstant() || !model.HasInPlaceOutput(m)) continue;
      unpackers += fmt::format(
          "// The return data of \"{0}\" decoded, as {1}Caller::{2} decodes the node's answer.\n"
          "{3} Unpack{2}(const eth::Abi& abi, eth::ByteView data);\n\n",
          m.raw_name, T, MemberName(name), model.OutputType(m));
    }

    std::string caller, transactor, filterer;
    for (const auto& [name, m] : abi.methods()) {
      const std::string decl = fmt::format("  {} {}(", model.OutputType(m), MemberName(name));
      if (m.IsConstant()) {
        caller += decl + fmt::format("const eth::CallOpts* opts{}) const;\n", model.ParamList(m.inputs));
      } else {
        transactor +=
            fmt::format("  base::Result<eth::Transaction> {}(const eth::TransactOpts& opts{}) const;\n", MemberName(name),
                        model.ParamList(m.inputs));
      }
    }
    for (const auto& [name, e] : abi.events()) {
      std::string rules;
      for (std::size_t i = 0; i < e.inputs.size(); ++i) {
        if (!e.inputs[i].indexed) continue;
        rules += fmt::format(", const std::vector<{}>& {}", model.CppType(e.inputs[i].type, e.inputs[i].internal_type),
                             ParamName(e.inputs[i].name, i));
      }
      const std::string rec = T + MemberName(name);
      filterer += fmt::format("  base::Result<{0}Iterator> Filter{1}(const eth::FilterOpts* opts{2}) const;\n", rec,
                              MemberName(name), rules);
      filterer += fmt::format(
          "  base::Result<std::shared_ptr<eth::Subscription>> Watch{1}(const eth::WatchOpts* opts,\n"
          "      std::shared_ptr<base::Channel<{0}>> sink{2}) const;\n",
          rec, MemberName(name), rules);
      filterer += fmt::format("  base::Result<{0}> Parse{1}(const eth::Log& log) const;\n", rec, MemberName(name));
    }

    std::string records;
    for (const auto& r : model.records()) records += r + "\n";

    body += records + outputs + events + unpackers;
    auto part = [&](const std::string& suffix, const std::string& what, const std::string& members) {
      return fmt::format(
          "// {3}\nclass {0}{1} {{\n public:\n  explicit {0}{1}(std::shared_ptr<const eth::BoundContract> contract)\n"
          "      : contract_(std::move(contract)) {{}}\n\n{2}\n protected:\n"
          "  std::shared_ptr<const eth::BoundContract> contract_;\n}};\n\n",
          T, suffix, members, what);
    };
    body += part("Caller", "The view and pure functions.", caller);
    body += part("Transactor", "The functions that change state: each gives the signed (and, unless no_send, sent) transaction.",
                 transactor);
    body += part("Filterer", "Past events, live events and single logs of each event.", filterer);
    body += fmt::format(
        "// The binding: all three parts over one bound contract.\n"
        "class {0} : public {0}Caller, public {0}Transactor, public {0}Filterer {{\n public:\n"
        "  explicit {0}(std::shared_ptr<const eth::BoundContract> contract)\n"
        "      : {0}Caller(contract), {0}Transactor(contract), {0}Filterer(contract) {{}}\n"
        "  const eth::BoundContract& contract() const {{ return *{0}Caller::contract_; }}\n}};\n\n"
        "// Binds the contract at `address`; touches no node. Fails only if the description does not\n"
        "// parse.\nbase::Result<{0}> New{0}(const eth::Address& address, std::shared_ptr<eth::ContractBackend> backend);\n\n",
        T);
  }

  std::string traits;
  if (!model.traits().empty()) {
    traits = fmt::format("}}  // namespace pelto::generate::abi::{0}\n\nnamespace pelto::eth {{\n\n", o.folder);
    for (const auto& t : model.traits()) traits += t + "\n";
    traits += fmt::format("}}  // namespace pelto::eth\n\nnamespace pelto::generate::abi::{} {{\n\n", o.folder);
  }
  // The records must come before their traits, and the traits before the code that uses
  // them: split the body after the records.
  std::string records_part, rest = body;
  if (!model.records().empty()) {
    std::size_t cut = 0;
    for (const auto& r : model.records()) cut += r.size() + 1;
    records_part = body.substr(0, cut);
    rest = body.substr(cut);
  }

  return fmt::format(
      "// Generated by pelto_abigen from {1}.abi.json. Do not edit: change the description.\n"
      "#pragma once\n\n"
      "#include <cstdint>\n#include <memory>\n#include <string>\n#include <string_view>\n#include <vector>\n\n"
      "#include \"base/channel.h\"\n#include \"base/error.h\"\n#include \"eth/abi.h\"\n#include \"eth/bind.h\"\n\n"
      "namespace pelto::generate::abi::{1} {{\n\n"
      "// The contract's ABI as written (pretty, blanks kept in \"internalType\") and compact (no\n"
      "// blank or line break anywhere, so \"contract IERC20\" reads \"contractIERC20\").\n"
      "extern const std::string_view {0}ABIPretty;\n"
      "extern const std::string_view {0}ABI;\n\n"
      "// The parsed ABI, made on first use and shared afterwards; a failed parse caches nothing.\n"
      "base::Result<std::shared_ptr<const eth::Abi>> {0}ParsedABI();\n\n"
      "{2}{3}{4}"
      "}}  // namespace pelto::generate::abi::{1}\n",
      T, o.folder, records_part, traits, rest);
}

}  // namespace pelto::generate::abi
