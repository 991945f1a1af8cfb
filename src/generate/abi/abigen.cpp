// Writes the typed binding of one contract from its ABI description.
//
//   pelto_abigen --abi peltotoken.abi.json --folder peltotoken --type PeltoToken --out DIR
//                [--description-only]
//
// DIR/<folder>.h and DIR/<folder>.cc hold, in namespace pelto::generate::abi::<folder>:
// the description text (as written and compact), its parsed form made once, one record per
// event (ending with Raw) and per tuple type, a record per function with several outputs,
// the Caller, Transactor and Filterer parts, the binding that offers all three, and
// New<Type>. With --description-only only the description and its parsed form are written.
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "eth/abi.h"

namespace pelto::generate::abi {
namespace {

using eth::AbiParam;
using eth::AbiType;

struct Options {
  std::string abi_path;
  std::string folder;
  std::string type;
  std::string out;
  bool description_only = false;
};

// "balanceOf" -> "BalanceOf", "DEFAULT_ADMIN_ROLE" -> "DEFAULTADMINROLE", "_orderId" -> "OrderId".
std::string MemberName(std::string_view abi_name) {
  std::string out;
  bool raise = true;
  for (char c : abi_name) {
    if (c == '_') {
      raise = true;
      continue;
    }
    out += raise ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    raise = false;
  }
  return out;
}

const std::set<std::string>& CppKeywords() {
  static const std::set<std::string> words = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
      "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit", "export",
      "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
      "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
      "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
      "throw", "true", "try", "typedef", "typename", "union", "unsigned", "using", "virtual", "void",
      "volatile", "while", "xor", "opts", "sink", "args", "out", "log", "contract", "feed", "values", "record"};
  return words;
}

std::string ParamName(const std::string& name, std::size_t index) {
  if (name.empty()) return fmt::format("arg{}", index);
  if (CppKeywords().contains(name)) return name + "_";
  return name;
}

class Generator {
 public:
  Generator(const Options& o, const eth::Abi& abi, std::string text) : o_(o), abi_(abi), text_(std::move(text)) {}

  std::string Header();
  std::string Source();

 private:
  // The binding type of a parameter; tuples register their record.
  std::string CppType(const AbiType& t, const std::string& internal_type);
  std::string RecordOf(const AbiType& tuple, const std::string& internal_type);
  std::string ParamList(const std::vector<AbiParam>& params);
  std::string ArgValues(const std::vector<AbiParam>& params);
  std::string OutputType(const eth::AbiMethod& m);
  std::string EventFieldType(const AbiParam& p);

  std::string WordRead(const AbiType& t, const std::string& word, const std::string& field);
  std::string InPlaceLogReader(const eth::AbiEvent& e, const std::string& rec);
  bool HasInPlaceOutput(const eth::AbiMethod& m);
  std::string InPlaceOutputUnpacker(const eth::AbiMethod& m);

  const Options& o_;
  const eth::Abi& abi_;
  std::string text_;
  std::vector<std::string> records_;      // tuple record definitions, in order of first use
  std::vector<std::string> traits_;       // their AbiTraits specialisations
  std::map<std::string, std::string> record_names_;  // canonical -> record name
};

std::string Generator::RecordOf(const AbiType& tuple, const std::string& internal_type) {
  const std::string canonical = tuple.Canonical();
  if (auto it = record_names_.find(canonical); it != record_names_.end()) return it->second;
  // "struct OTCMarket.Order[]" names the record OTCMarketOrder.
  std::string struct_name = internal_type;
  if (auto dot = struct_name.rfind('.'); dot != std::string::npos) struct_name = struct_name.substr(dot + 1);
  if (auto space = struct_name.rfind(' '); space != std::string::npos) struct_name = struct_name.substr(space + 1);
  if (auto bracket = struct_name.find('['); bracket != std::string::npos) struct_name = struct_name.substr(0, bracket);
  if (struct_name.empty()) struct_name = fmt::format("Tuple{}", record_names_.size());
  const std::string name = o_.type + MemberName(struct_name);
  record_names_[canonical] = name;

  std::string fields, to, from;
  for (std::size_t i = 0; i < tuple.components().size(); ++i) {
    const std::string field = MemberName(tuple.component_names()[i]);
    fields += fmt::format("  {} {}{{}};\n", CppType(tuple.components()[i], ""), field);
    to += fmt::format("    list.push_back(ToAbi(v.{}));\n", field);
    from += fmt::format("    PELTO_ASSIGN_OR_RETURN(out.{0}, FromAbi<decltype(out.{0})>((*list)[{1}]));\n", field, i);
  }
  records_.push_back(fmt::format("struct {} {{\n{}}};\n", name, fields));
  const std::string qualified = fmt::format("::pelto::generate::abi::{}::{}", o_.folder, name);
  traits_.push_back(fmt::format(
      "template <>\n"
      "struct AbiTraits<{0}> {{\n"
      "  static AbiValue To(const {0}& v) {{\n"
      "    AbiValue::List list;\n{1}"
      "    return AbiValue(std::move(list));\n"
      "  }}\n"
      "  static base::Result<{0}> From(const AbiValue& value) {{\n"
      "    const auto* list = std::get_if<AbiValue::List>(&value.v);\n"
      "    if (list == nullptr || list->size() != {2}) return base::Fail(abi_detail::KindMismatch(\"{3}\"));\n"
      "    {0} out;\n{4}"
      "    return out;\n"
      "  }}\n"
      "}};\n",
      qualified, to, tuple.components().size(), name, from));
  return name;
}

std::string Generator::CppType(const AbiType& t, const std::string& internal_type) {
  using Kind = AbiType::Kind;
  switch (t.kind()) {
    case Kind::kUint:
      return t.size() == 8 ? "std::uint8_t" : "eth::BigInt";
    case Kind::kInt:
      return "eth::BigInt";
    case Kind::kBool:
      return "bool";
    case Kind::kAddress:
      return "eth::Address";
    case Kind::kFixedBytes:
      return t.size() == 32 ? "eth::Hash" : fmt::format("eth::FixedBytes<{}>", t.size());
    case Kind::kFunction:
      return "eth::FixedBytes<24>";
    case Kind::kBytes:
      return "eth::Bytes";
    case Kind::kString:
      return "std::string";
    case Kind::kSlice:
    case Kind::kArray:
      return fmt::format("std::vector<{}>", CppType(t.element(), internal_type));
    case Kind::kTuple:
      return RecordOf(t, internal_type);
  }
  return "void";
}

std::string Generator::EventFieldType(const AbiParam& p) {
  // An indexed value that does not fit a topic was stored as its hash.
  if (p.indexed && (p.type.IsDynamic() || p.type.HeadSize() != 32)) return "eth::Hash";
  return CppType(p.type, p.internal_type);
}

// A call that reads one word into `field` as the general decoder would; empty when the type
// is not a single word.
std::string Generator::WordRead(const AbiType& t, const std::string& word, const std::string& field) {
  using Kind = AbiType::Kind;
  switch (t.kind()) {
    case Kind::kUint:
      return fmt::format("eth::abi_word::ReadUint({}, {}, {})", word, t.size(), field);
    case Kind::kInt:
      return fmt::format("eth::abi_word::ReadInt({}, {}, {})", word, t.size(), field);
    case Kind::kBool:
      return fmt::format("eth::abi_word::ReadBool({}, {})", word, field);
    case Kind::kAddress:
      return fmt::format("eth::abi_word::ReadAddress({}, {})", word, field);
    case Kind::kFixedBytes:
    case Kind::kFunction:
      return fmt::format("eth::abi_word::ReadFixedBytes({}, {})", word, field);
    default:
      return "";
  }
}

// Events whose every input is one word (or a topic that holds a hash) have a fixed layout:
// a log that fits it is read in place, without the value tree. Any other log, and any
// word the general decoder would refuse, goes to the general decoder, so the errors stay
// its own. Empty when the event has another input.
std::string Generator::InPlaceLogReader(const eth::AbiEvent& e, const std::string& rec) {
  std::size_t topic = e.anonymous ? 0 : 1;
  std::size_t data = 0;
  std::vector<std::string> reads;
  for (const auto& in : e.inputs) {
    const std::string field = "out." + MemberName(in.name);
    if (in.indexed) {
      const std::string word = fmt::format("log.topics[{}].data()", topic++);
      if (in.type.IsDynamic() || in.type.HeadSize() != 32) {
        reads.push_back(fmt::format("eth::abi_word::ReadFixedBytes({}, {})", word, field));
        continue;
      }
      std::string read = WordRead(in.type, word, field);
      if (read.empty()) return "";
      reads.push_back(std::move(read));
    } else {
      std::string read = WordRead(in.type, fmt::format("log.data.data() + {}", 32 * data++), field);
      if (read.empty()) return "";
      reads.push_back(std::move(read));
    }
  }
  std::vector<std::string> checks;
  if (topic > 0) checks.push_back(fmt::format("log.topics.size() < {}", topic));
  if (data > 0) checks.push_back(fmt::format("log.data.size() < {}", 32 * data));
  std::string id;
  if (!e.anonymous) {
    std::string bytes;
    for (std::size_t i = 0; i < e.id.bytes.size(); ++i) {
      bytes += fmt::format("{}0x{:02x}", i == 0 ? "" : (i % 8 == 0 ? ",\n      " : ", "), e.id.bytes[i]);
    }
    id = fmt::format("  static constexpr std::uint8_t kId[32] = {{\n      {}}};\n", bytes);
    checks.push_back("std::memcmp(log.topics[0].data(), kId, 32) != 0");
  }
  if (checks.empty()) return "";  // an anonymous event without inputs: nothing to gain
  std::string refuse;
  for (const auto& c : checks) refuse += (refuse.empty() ? "" : " || ") + c;
  refuse = fmt::format("  if ({}) return false;\n", refuse);
  std::string all = reads.empty() ? "true" : reads[0];
  for (std::size_t i = 1; i < reads.size(); ++i) all += " &&\n         " + reads[i];
  return fmt::format(
      "// \"{0}\" read in place: false when the log does not fit the layout.\n"
      "bool Read{1}InPlace(const eth::Log& log, {2}& out) {{\n{3}{4}"
      "  return {5};\n"
      "}}\n\n",
      e.raw_name, MemberName(e.name), rec, id, refuse, all);
}

// A list of records of single words (the order lists) as the only output: the return data
// has a fixed layout (an offset, a count, then the records word by word) that is read in
// place, checked as the general decoder checks it; anything else goes to the general
// decoder. Empty for other methods.
bool Generator::HasInPlaceOutput(const eth::AbiMethod& m) {
  if (m.outputs.size() != 1) return false;
  const AbiType& t = m.outputs[0].type;
  if (t.kind() != AbiType::Kind::kSlice || t.element().kind() != AbiType::Kind::kTuple) return false;
  for (const auto& c : t.element().components()) {
    if (WordRead(c, "p", "x").empty()) return false;
  }
  return !t.element().components().empty();
}

std::string Generator::InPlaceOutputUnpacker(const eth::AbiMethod& m) {
  if (!HasInPlaceOutput(m)) return "";
  const AbiType& element = m.outputs[0].type.element();
  const std::string list = CppType(m.outputs[0].type, m.outputs[0].internal_type);
  const std::size_t width = 32 * element.components().size();
  std::string reads;
  for (std::size_t i = 0; i < element.components().size(); ++i) {
    const std::string field = "item." + MemberName(element.component_names()[i]);
    reads += fmt::format("{}{}", i == 0 ? "" : " &&\n          ",
                         WordRead(element.components()[i], fmt::format("p + {}", 32 * i), field));
  }
  return fmt::format(
      "namespace {{\n\n"
      "// \"{0}\" return data read in place: false when it does not fit the layout.\n"
      "bool Read{1}InPlace(eth::ByteView data, {2}& out) {{\n"
      "  std::size_t offset = 0, count = 0;\n"
      "  if (!eth::abi_word::ReadSize(data, 0, offset) || !eth::abi_word::ReadSize(data, offset, count)) return false;\n"
      "  if (count > (data.size() - offset - 32) / {3}) return false;\n"
      "  out.resize(count);\n"
      "  const std::uint8_t* p = data.data() + offset + 32;\n"
      "  for (auto& item : out) {{\n"
      "    if (!({4})) return false;\n"
      "    p += {3};\n"
      "  }}\n"
      "  return true;\n"
      "}}\n\n"
      "}}  // namespace\n\n"
      "{5} Unpack{1}(const eth::Abi& abi, eth::ByteView data) {{\n"
      "  if ({2} fast; Read{1}InPlace(data, fast)) return fast;\n"
      "  PELTO_ASSIGN_OR_RETURN(std::vector<eth::AbiValue> out, abi.Unpack(\"{6}\", data));\n"
      "  return eth::FromAbi<{2}>(out.at(0));\n"
      "}}\n\n",
      m.raw_name, MemberName(m.name), list, width, reads, OutputType(m), m.name);
}

std::string Generator::ParamList(const std::vector<AbiParam>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    out += fmt::format(", const {}& {}", CppType(params[i].type, params[i].internal_type), ParamName(params[i].name, i));
  }
  return out;
}

std::string Generator::ArgValues(const std::vector<AbiParam>& params) {
  if (params.empty()) return "  const std::span<const eth::AbiValue> args;\n";
  std::string out = "  const eth::AbiValue args[] = {";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("eth::ToAbi({})", ParamName(params[i].name, i));
  }
  return out + "};\n";
}

std::string Generator::OutputType(const eth::AbiMethod& m) {
  if (m.outputs.empty()) return "base::Status";
  if (m.outputs.size() == 1) return fmt::format("base::Result<{}>", CppType(m.outputs[0].type, m.outputs[0].internal_type));
  return fmt::format("base::Result<{}{}Output>", o_.type, MemberName(m.name));
}

std::string Generator::Header() {
  const std::string& T = o_.type;
  std::string body;

  if (!o_.description_only) {
    // Records of functions with several outputs.
    std::string outputs;
    for (const auto& [name, m] : abi_.methods()) {
      if (m.outputs.size() < 2) continue;
      std::string fields;
      for (std::size_t i = 0; i < m.outputs.size(); ++i) {
        const std::string field = m.outputs[i].name.empty() ? fmt::format("Out{}", i) : MemberName(m.outputs[i].name);
        fields += fmt::format("  {} {}{{}};\n", CppType(m.outputs[i].type, m.outputs[i].internal_type), field);
      }
      outputs += fmt::format("// The outputs of \"{}\".\nstruct {}{}Output {{\n{}}};\n\n", m.raw_name, T, MemberName(name), fields);
    }

    // Event records and iterators.
    std::string events;
    for (const auto& [name, e] : abi_.events()) {
      std::string fields;
      for (const auto& in : e.inputs) fields += fmt::format("  {} {}{{}};\n", EventFieldType(in), MemberName(in.name));
      events += fmt::format(
          "// One \"{0}\" event.\nstruct {1}{2} {{\n{3}  eth::Log Raw{{}};  // the log it was decoded from\n}};\n"
          "using {1}{2}Iterator = eth::EventIterator<{1}{2}>;\n\n",
          e.raw_name, T, MemberName(name), fields);
    }

    std::string unpackers;
    for (const auto& [name, m] : abi_.methods()) {
      if (!m.IsConstant() || !HasInPlaceOutput(m)) continue;
      unpackers += fmt::format(
          "// The return data of \"{0}\" decoded, as {1}Caller::{2} decodes the node's answer.\n"
          "{3} Unpack{2}(const eth::Abi& abi, eth::ByteView data);\n\n",
          m.raw_name, T, MemberName(name), OutputType(m));
    }

    std::string caller, transactor, filterer;
    for (const auto& [name, m] : abi_.methods()) {
      const std::string decl = fmt::format("  {} {}(", OutputType(m), MemberName(name));
      if (m.IsConstant()) {
        caller += decl + fmt::format("const eth::CallOpts* opts{}) const;\n", ParamList(m.inputs));
      } else {
        transactor +=
            fmt::format("  base::Result<eth::Transaction> {}(const eth::TransactOpts& opts{}) const;\n", MemberName(name),
                        ParamList(m.inputs));
      }
    }
    for (const auto& [name, e] : abi_.events()) {
      std::string rules;
      for (std::size_t i = 0; i < e.inputs.size(); ++i) {
        if (!e.inputs[i].indexed) continue;
        rules += fmt::format(", const std::vector<{}>& {}", CppType(e.inputs[i].type, e.inputs[i].internal_type),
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
    for (const auto& r : records_) records += r + "\n";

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
  if (!traits_.empty()) {
    traits = fmt::format("}}  // namespace pelto::generate::abi::{0}\n\nnamespace pelto::eth {{\n\n", o_.folder);
    for (const auto& t : traits_) traits += t + "\n";
    traits += fmt::format("}}  // namespace pelto::eth\n\nnamespace pelto::generate::abi::{} {{\n\n", o_.folder);
  }
  // The records must come before their traits, and the traits before the code that uses
  // them: split the body after the records.
  std::string records_part, rest = body;
  if (!records_.empty()) {
    std::size_t cut = 0;
    for (const auto& r : records_) cut += r.size() + 1;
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
      T, o_.folder, records_part, traits, rest);
}

std::string Generator::Source() {
  const std::string& T = o_.type;
  std::string compact;
  for (char c : text_) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact += c;
  }
  std::string out = fmt::format(
      "// Generated by pelto_abigen from {1}.abi.json. Do not edit: change the description.\n"
      "#include \"generate/abi/{1}/{1}.h\"\n\n#include <cstring>\n#include <mutex>\n\n"
      "namespace pelto::generate::abi::{1} {{\n\n"
      "const std::string_view {0}ABIPretty = R\"abi({2})abi\";\n\n"
      "const std::string_view {0}ABI = R\"abi({3})abi\";\n\n"
      "base::Result<std::shared_ptr<const eth::Abi>> {0}ParsedABI() {{\n"
      "  static std::mutex mu;\n"
      "  static std::shared_ptr<const eth::Abi> parsed;  // guarded by mu\n"
      "  std::lock_guard lock(mu);\n"
      "  if (parsed) return parsed;\n"
      "  PELTO_ASSIGN_OR_RETURN(eth::Abi abi, eth::Abi::Parse({0}ABI));\n"
      "  parsed = std::make_shared<const eth::Abi>(std::move(abi));\n"
      "  return parsed;\n"
      "}}\n\n",
      T, o_.folder, text_, compact);
  if (o_.description_only) return out + fmt::format("}}  // namespace pelto::generate::abi::{}\n", o_.folder);

  out += fmt::format(
      "base::Result<{0}> New{0}(const eth::Address& address, std::shared_ptr<eth::ContractBackend> backend) {{\n"
      "  PELTO_ASSIGN_OR_RETURN(std::shared_ptr<const eth::Abi> abi, {0}ParsedABI());\n"
      "  return {0}(std::make_shared<const eth::BoundContract>(address, std::move(abi), std::move(backend)));\n"
      "}}\n\n",
      T);

  // Log parsers shared by Filter, Watch and Parse.
  out += "namespace {\n\n";
  for (const auto& [name, e] : abi_.events()) {
    const std::string rec = T + MemberName(name);
    std::string fill;
    for (std::size_t i = 0; i < e.inputs.size(); ++i) {
      const std::string field = MemberName(e.inputs[i].name);
      fill += fmt::format("  PELTO_ASSIGN_OR_RETURN(out.{0}, eth::FromAbi<decltype(out.{0})>(values[{1}]));\n", field, i);
    }
    const std::string in_place = InPlaceLogReader(e, rec);
    std::string first;
    if (!in_place.empty()) {
      out += in_place;
      first = fmt::format(
          "  if ({0} fast; Read{1}InPlace(log, fast)) {{\n"
          "    fast.Raw = log;\n"
          "    return fast;\n"
          "  }}\n",
          rec, MemberName(name));
    }
    out += fmt::format(
        "base::Result<{0}> Parse{1}Log(const eth::BoundContract& contract, const eth::Log& log) {{\n{4}"
        "  PELTO_ASSIGN_OR_RETURN(std::vector<eth::AbiValue> values, contract.UnpackLog(\"{2}\", log));\n"
        "  {0} out;\n{3}"
        "  out.Raw = log;\n"
        "  return out;\n"
        "}}\n\n",
        rec, MemberName(name), name, fill, first);
  }
  out += "}  // namespace\n\n";

  for (const auto& [name, m] : abi_.methods()) {
    const std::string member = MemberName(name);
    if (m.IsConstant()) {
      std::string result;
      if (m.outputs.empty()) {
        result = "  return base::Ok();\n";
      } else if (m.outputs.size() == 1) {
        result = fmt::format("  return eth::FromAbi<{}>(out.at(0));\n", CppType(m.outputs[0].type, m.outputs[0].internal_type));
      } else {
        result = fmt::format("  {}{}Output record;\n", T, member);
        for (std::size_t i = 0; i < m.outputs.size(); ++i) {
          const std::string field = m.outputs[i].name.empty() ? fmt::format("Out{}", i) : MemberName(m.outputs[i].name);
          result += fmt::format("  PELTO_ASSIGN_OR_RETURN(record.{0}, eth::FromAbi<decltype(record.{0})>(out.at({1})));\n",
                                field, i);
        }
        result += "  return record;\n";
      }
      if (const std::string unpack = InPlaceOutputUnpacker(m); !unpack.empty()) {
        out += unpack;
        out += fmt::format(
            "{0} {1}Caller::{2}(const eth::CallOpts* opts{3}) const {{\n{4}"
            "  PELTO_ASSIGN_OR_RETURN(eth::Bytes data, contract_->CallRaw(opts, \"{5}\", args));\n"
            "  return Unpack{2}(contract_->abi(), data);\n"
            "}}\n\n",
            OutputType(m), T, member, ParamList(m.inputs), ArgValues(m.inputs), name);
        continue;
      }
      out += fmt::format(
          "{0} {1}Caller::{2}(const eth::CallOpts* opts{3}) const {{\n{4}"
          "  PELTO_ASSIGN_OR_RETURN(std::vector<eth::AbiValue> out, contract_->Call(opts, \"{5}\", args));\n"
          "{6}}}\n\n",
          OutputType(m), T, member, ParamList(m.inputs), ArgValues(m.inputs), name, result);
    } else {
      out += fmt::format(
          "base::Result<eth::Transaction> {0}Transactor::{1}(const eth::TransactOpts& opts{2}) const {{\n{3}"
          "  return contract_->Transact(opts, \"{4}\", args);\n}}\n\n",
          T, member, ParamList(m.inputs), ArgValues(m.inputs), name);
    }
  }

  for (const auto& [name, e] : abi_.events()) {
    const std::string rec = T + MemberName(name);
    const std::string member = MemberName(name);
    std::string rules_decl, rules;
    for (std::size_t i = 0; i < e.inputs.size(); ++i) {
      if (!e.inputs[i].indexed) continue;
      const std::string p = ParamName(e.inputs[i].name, i);
      rules_decl += fmt::format(", const std::vector<{}>& {}", CppType(e.inputs[i].type, e.inputs[i].internal_type), p);
      if (!rules.empty()) rules += ", ";
      rules += fmt::format("eth::RuleValues({})", p);
    }
    out += fmt::format(
        "base::Result<{0}Iterator> {1}Filterer::Filter{2}(const eth::FilterOpts* opts{3}) const {{\n"
        "  PELTO_ASSIGN_OR_RETURN(eth::LogFeed feed, contract_->FilterLogs(opts, \"{4}\", {{{5}}}));\n"
        "  auto contract = contract_;\n"
        "  return {0}Iterator(\"{4}\", std::move(feed),\n"
        "                     [contract](const eth::Log& log) {{ return Parse{2}Log(*contract, log); }});\n"
        "}}\n\n"
        "base::Result<std::shared_ptr<eth::Subscription>> {1}Filterer::Watch{2}(const eth::WatchOpts* opts,\n"
        "    std::shared_ptr<base::Channel<{0}>> sink{3}) const {{\n"
        "  auto contract = contract_;\n"
        "  return eth::WatchEvents<{0}>(*contract_, opts, \"{4}\", {{{5}}}, std::move(sink),\n"
        "                               [contract](const eth::Log& log) {{ return Parse{2}Log(*contract, log); }});\n"
        "}}\n\n"
        "base::Result<{0}> {1}Filterer::Parse{2}(const eth::Log& log) const {{ return Parse{2}Log(*contract_, log); }}\n\n",
        rec, T, member, rules_decl, name, rules);
  }
  return out + fmt::format("}}  // namespace pelto::generate::abi::{}\n", o_.folder);
}

int Run(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--abi") o.abi_path = next();
    else if (a == "--folder") o.folder = next();
    else if (a == "--type") o.type = next();
    else if (a == "--out") o.out = next();
    else if (a == "--description-only") o.description_only = true;
    else {
      std::cerr << "pelto_abigen: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (o.abi_path.empty() || o.folder.empty() || o.type.empty() || o.out.empty()) {
    std::cerr << "usage: pelto_abigen --abi FILE --folder NAME --type TYPE --out DIR [--description-only]\n";
    return 2;
  }
  std::ifstream in(o.abi_path, std::ios::binary);
  if (!in) {
    std::cerr << "pelto_abigen: cannot read " << o.abi_path << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string description = text.str();
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) description.pop_back();
  auto abi = eth::Abi::Parse(description);
  if (!abi) {
    std::cerr << "pelto_abigen: " << o.abi_path << ": " << abi.error().message() << "\n";
    return 1;
  }
  Generator g(o, *abi, description);
  const std::string header = g.Header();
  const std::string source = g.Source();
  for (const auto& [path, content] : {std::pair{o.out + "/" + o.folder + ".h", header},
                                      std::pair{o.out + "/" + o.folder + ".cc", source}}) {
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f) {
      std::cerr << "pelto_abigen: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace pelto::generate::abi

int main(int argc, char** argv) { return pelto::generate::abi::Run(argc, argv); }
