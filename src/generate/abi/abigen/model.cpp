/*
 * Turns the ABI's types, parameters and methods into the C++ text a generated binding is made of.
 * CppType maps a type to a C++ type name and hands tuples to RecordOf, which on first sight of a
 * canonical tuple type stores its name, struct definition and AbiTraits specialisation in the
 * model, and afterwards returns the stored name. EventFieldType, ParamList and OutputType go
 * through CppType, so asking for a signature can add records; the record lists are complete only
 * once the binding's types have been asked for. WordRead and HasInPlaceOutput keep no state and
 * settle which outputs can be read straight from words.
 */
#include "generate/abi/abigen/model.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

namespace pelto::generate::abi {

using eth::AbiParam;
using eth::AbiType;

// "balanceOf" -> "BalanceOf", "DEFAULT_ADMIN_ROLE" -> "DEFAULTADMINROLE", "_orderId" -> "OrderId".
std::string MemberName(std::string_view abi_name) {
  std::string out;
  // Starts true so the first letter is raised without a leading underscore; a run of underscores
  // raises just once, so "a__b" gives "AB".
  bool raise = true;
  for (char c : abi_name) {
    if (c == '_') {
      raise = true;
      continue;
    }
    // std::toupper is undefined for a negative char, hence the cast to unsigned char.
    out += raise ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    raise = false;
  }
  return out;
}

namespace {

// A parameter called "args" would clash with the array ArgValues declares, which is why the set
// holds more than keywords.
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

}  // namespace

// ParamList and ArgValues must pass the same index, or the signature and the argument array would
// name an unnamed parameter differently.
std::string ParamName(const std::string& name, std::size_t index) {
  if (name.empty()) return fmt::format("arg{}", index);
  if (CppKeywords().contains(name)) return name + "_";
  return name;
}

std::string StructName(const std::string& internal_type) {
  // The cuts run in this order: "struct OTCMarket.Order[]" becomes "Order[]" at the dot, then
  // "Order" at the bracket; "struct Order[2]" needs the space cut instead.
  std::string struct_name = internal_type;
  if (auto dot = struct_name.rfind('.'); dot != std::string::npos) struct_name = struct_name.substr(dot + 1);
  if (auto space = struct_name.rfind(' '); space != std::string::npos) struct_name = struct_name.substr(space + 1);
  if (auto bracket = struct_name.find('['); bracket != std::string::npos) struct_name = struct_name.substr(0, bracket);
  return struct_name;
}

// The first request for a canonical type fixes the record's name and field names; later requests
// get that name whatever internal type they bring.
std::string Model::RecordOf(const AbiType& tuple, const std::string& internal_type) {
  const std::string canonical = tuple.Canonical();
  if (auto it = record_names_.find(canonical); it != record_names_.end()) return it->second;
  // "struct OTCMarket.Order[]" names the record OTCMarketOrder.
  std::string struct_name = StructName(internal_type);
  // The number counts the records already registered, named ones included: a nameless tuple met
  // second becomes Tuple1.
  if (struct_name.empty()) struct_name = fmt::format("Tuple{}", record_names_.size());
  const std::string name = o_.type + MemberName(struct_name);
  // Registered before the components are visited, so a nameless tuple nested in Tuple0 becomes
  // Tuple1 and does not take the same name.
  record_names_[canonical] = name;

  std::string fields, to, from;
  for (std::size_t i = 0; i < tuple.components().size(); ++i) {
    const std::string field = MemberName(tuple.component_names()[i]);
    fields += fmt::format("  {} {}{{}};\n", CppType(tuple.components()[i], ""), field);
    to += fmt::format("    list.push_back(ToAbi(v.{}));\n", field);
    from += fmt::format("    PELTO_ASSIGN_OR_RETURN(out.{0}, FromAbi<decltype(out.{0})>((*list)[{1}]));\n", field, i);
  }
  // Pushed after the loop: a nested tuple has pushed its own struct by then, so the definitions
  // stand in an order in which C++ can use them as members.
  records_.push_back(fmt::format("struct {} {{\n{}}};\n", name, fields));
  const std::string qualified = fmt::format("::pelto::generate::abi::{}::{}", o_.folder, name);
  // The generated From checks the list's size before indexing it, so each (*list)[i] is in range.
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

// Only an 8-bit uint gets a native integer; a uint16 or an int8 is an eth::BigInt.
std::string Model::CppType(const AbiType& t, const std::string& internal_type) {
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
      // The element keeps the array's internal type, since StructName drops the brackets. A fixed
      // length is not part of the C++ type.
      return fmt::format("std::vector<{}>", CppType(t.element(), internal_type));
    case Kind::kTuple:
      return RecordOf(t, internal_type);
  }
  return "void";
}

std::string Model::EventFieldType(const AbiParam& p) {
  // An indexed value that does not fit a topic was stored as its hash.
  if (p.indexed && (p.type.IsDynamic() || p.type.HeadSize() != 32)) return "eth::Hash";
  return CppType(p.type, p.internal_type);
}

std::string Model::WordRead(const AbiType& t, const std::string& word, const std::string& field) {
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

// A list of records of single words (the order lists) as the only output: the return data
// has a fixed layout (an offset, a count, then the records word by word) that is read in
// place, checked as the general decoder checks it; anything else goes to the general
// decoder. Empty for other methods.
bool Model::HasInPlaceOutput(const eth::AbiMethod& m) {
  if (m.outputs.size() != 1) return false;
  const AbiType& t = m.outputs[0].type;
  if (t.kind() != AbiType::Kind::kSlice || t.element().kind() != AbiType::Kind::kTuple) return false;
  for (const auto& c : t.element().components()) {
    // "p" and "x" are placeholders; only whether the text is empty matters.
    if (WordRead(c, "p", "x").empty()) return false;
  }
  // An empty tuple passes the loop without a check, so it is refused here.
  return !t.element().components().empty();
}

std::string Model::ParamList(const std::vector<AbiParam>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    out += fmt::format(", const {}& {}", CppType(params[i].type, params[i].internal_type), ParamName(params[i].name, i));
  }
  return out;
}

std::string Model::ArgValues(const std::vector<AbiParam>& params) {
  // C++ has no zero-length array, so an empty span takes the name args and the code after it can
  // stay the same.
  if (params.empty()) return "  const std::span<const eth::AbiValue> args;\n";
  std::string out = "  const eth::AbiValue args[] = {";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("eth::ToAbi({})", ParamName(params[i].name, i));
  }
  return out + "};\n";
}

std::string Model::OutputType(const eth::AbiMethod& m) {
  if (m.outputs.empty()) return "base::Status";
  if (m.outputs.size() == 1) return fmt::format("base::Result<{}>", CppType(m.outputs[0].type, m.outputs[0].internal_type));
  // Several outputs are only named here, "TokenGetStatsOutput" for type Token and method getStats;
  // their types are not mapped, so tuples among them register no record.
  return fmt::format("base::Result<{}{}Output>", o_.type, MemberName(m.name));
}

}  // namespace pelto::generate::abi
