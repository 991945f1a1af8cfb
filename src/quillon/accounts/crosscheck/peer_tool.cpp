// The keystore accounts' side of the cross-check against a JavaScript peer: reads a JSON
// array of requests on standard input and writes the array of answers to standard output.
// Each answer is an object with the result's members, or {"error": text}.
//
//   {"op":"store","folder":dir,"key":hex,"password":text,"scrypt":"light"|"standard"}
//       -> {"path":text,"json":the keystore file's text}
//   {"op":"signMessage","folder":dir,"key":hex,"message":text}
//       -> {"address":checksum hex,"signature":hex (65 bytes)}   (stored, unlocked, signed)
#include <iostream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "quillon/accounts/accounts.h"

namespace pelto::quillon::accounts {
namespace {

using base::Json;

Accounts In(const std::string& folder, eth::ScryptParams scrypt) {
  // Problems to standard error: standard output carries the answers.
  return Accounts(
      {.folder = folder, .keystores = folder + "/keystores", .sink = logger::StderrSink(), .scrypt = scrypt});
}

base::Result<Json> Answer(const Json& req) {
  const std::string op = req.value("op", "");
  const std::string folder = req.value("folder", "");
  if (op == "store") {
    const auto scrypt = req.value("scrypt", "light") == "standard" ? eth::kStandardScrypt : eth::kLightScrypt;
    Accounts accounts = In(folder, scrypt);
    PELTO_ASSIGN_OR_RETURN(std::string path,
                           accounts.StorePrivateKeyWithKeystore(req.value("key", ""), req.value("password", "")));
    PELTO_ASSIGN_OR_RETURN(std::string json, base::RealFileSystem().ReadFile(path));
    return Json{{"path", path}, {"json", json}};
  }
  if (op == "signMessage") {
    Accounts accounts = In(folder, eth::kLightScrypt);
    PELTO_ASSIGN_OR_RETURN(std::string path, accounts.StorePrivateKeyWithKeystore(req.value("key", ""), "pw"));
    PELTO_ASSIGN_OR_RETURN(auto account, accounts.UnlockKeystoreAccountWithPassword("pw", {.keypath = path}));
    PELTO_ASSIGN_OR_RETURN(std::string signature, account.SignMessage(req.value("message", "")));
    return Json{{"address", account.AddressHex()}, {"signature", signature}};
  }
  return base::Fail("unknown op " + op);
}

}  // namespace
}  // namespace pelto::quillon::accounts

int main() {
  using pelto::base::Json;
  std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  auto requests = pelto::base::ParseJson(input);
  if (!requests || !requests->is_array()) {
    std::cerr << "expected a JSON array of requests\n";
    return 2;
  }
  Json answers = Json::array();
  for (const Json& req : *requests) {
    auto a = pelto::quillon::accounts::Answer(req);
    answers.push_back(a ? *a : Json{{"error", a.error().message()}});
  }
  std::cout << pelto::base::Dump(answers) << "\n";
  return 0;
}
