// The model of one binding: the parsed description, the generator's options, the naming
// rules, and the C++ type of each ABI type (tuples register their record as they are met,
// in order of first use, so the header is emitted before the source).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "eth/abi.h"

namespace pelto::generate::abi {

struct Options {
  std::string abi_path{};
  std::string folder{};
  std::string type{};
  std::string out{};
  bool description_only = false;
};

// Naming rules (their cases: testdata/abigen/*.case).
// "balanceOf" -> "BalanceOf", "DEFAULT_ADMIN_ROLE" -> "DEFAULTADMINROLE", "_orderId" -> "OrderId".
std::string MemberName(std::string_view abi_name);
// A parameter's name in C++: "arg<index>" when it has none, a trailing "_" when it is a
// keyword or a name the generated code uses itself.
std::string ParamName(const std::string& name, std::size_t index);
// The struct a tuple's internal type names ("struct OTCMarket.Order[]" -> "Order"); empty
// when it names none.
std::string StructName(const std::string& internal_type);

class Model {
 public:
  Model(const Options& o, const eth::Abi& abi, std::string text) : o_(o), abi_(abi), text_(std::move(text)) {}

  const Options& options() const { return o_; }
  const eth::Abi& abi() const { return abi_; }
  // The description as read (without its final line breaks).
  const std::string& text() const { return text_; }

  // The binding type of a parameter; tuples register their record.
  std::string CppType(const eth::AbiType& t, const std::string& internal_type);
  std::string EventFieldType(const eth::AbiParam& p);
  std::string ParamList(const std::vector<eth::AbiParam>& params);
  std::string ArgValues(const std::vector<eth::AbiParam>& params);
  std::string OutputType(const eth::AbiMethod& m);

  // A call that reads one word into `field` as the general decoder would; empty when the
  // type is not a single word.
  static std::string WordRead(const eth::AbiType& t, const std::string& word, const std::string& field);
  // A list of records of single words as the only output: read in place.
  static bool HasInPlaceOutput(const eth::AbiMethod& m);

  // Tuple record definitions and their AbiTraits specialisations, in order of first use.
  const std::vector<std::string>& records() const { return records_; }
  const std::vector<std::string>& traits() const { return traits_; }

 private:
  std::string RecordOf(const eth::AbiType& tuple, const std::string& internal_type);

  const Options& o_;
  const eth::Abi& abi_;
  std::string text_;
  std::vector<std::string> records_;
  std::vector<std::string> traits_;
  std::map<std::string, std::string> record_names_;  // canonical -> record name
};

// The two files of the binding. Emit the header first: it meets every tuple.
std::string EmitHeader(Model& m);
std::string EmitSource(Model& m);

}  // namespace pelto::generate::abi
