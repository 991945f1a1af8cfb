/*
 * Checks the ABI code from JSON text to bytes and back. The cases follow one path: Abi::Parse or
 * AbiType::Parse yields types, Pack or AbiEncode turns values into words, and AbiDecode, Unpack or
 * DecodeLog brings them back for comparison. Expected bytes are spelled out in hex where the
 * layout itself matters; elsewhere a round trip is enough. Other tests feed values, data and JSON
 * that must be refused and look for a failed result. The tests share only the small builders at
 * the top and no state, so they can run in any order.
 */
#include "eth/abi.h"

#include <gtest/gtest.h>

#include "eth/keccak.h"

namespace pelto::eth {
namespace {

// Blanks and newlines are dropped before parsing, so a literal may be laid out in groups. A bad
// literal is recorded as a test failure and yields empty bytes; the check is EXPECT because ASSERT
// cannot be used in a function that returns a value.
Bytes Hex(std::string_view text) {
  std::string joined;
  for (char c : text) {
    if (c != ' ' && c != '\n') joined += c;
  }
  auto b = ParseHexData(joined);
  EXPECT_TRUE(b) << joined;
  return b ? *b : Bytes{};
}

std::string HexOf(const Bytes& b) { return HexData(b); }

Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

AbiValue Int(long long v) { return AbiValue(BigInt(v)); }
AbiValue List(AbiValue::List items) { return AbiValue(std::move(items)); }

// Sets only the last byte and relies on a default Address being zero elsewhere, so Addr(0x42)
// encodes as a word of zeros ending in 42.
Address Addr(std::uint8_t last) {
  Address a;
  a.bytes[19] = last;
  return a;
}

// Reports an unparsable type as a failure of the running test and carries on with a default
// AbiType, so the message with the text appears before any later check trips over it.
AbiType MustType(std::string_view text) {
  auto t = AbiType::Parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : AbiType();
}

// The worked examples of the ABI's own documentation, as call data with their selectors.
TEST(AbiTest, DocumentedExamplesEncodeByteForByte) {
  struct Case {
    std::string abi;
    std::string method;
    std::vector<AbiValue> args;
    std::string want;
  };
  // In "sam" the head is three words, so the bytes start at 0x60; their length and one data word
  // take 0x40 more, which puts the array at 0xa0. Inside an array, offsets count from just after
  // its length word: in "g" the two inner lists have two offset words before them, so the first
  // lies at 0x40, and its length plus two numbers fill 0x60, so the second lies at 0xa0. The fixed
  // bytes3[2] of "bar" is static and has no offset at all.
  const std::vector<Case> cases = {
      {R"([{"type":"function","name":"baz","inputs":[{"name":"x","type":"uint32"},{"name":"y","type":"bool"}],"outputs":[{"name":"r","type":"bool"}],"stateMutability":"pure"}])",
       "baz", {Int(69), AbiValue(true)},
       "0xcdcd77c0"
       "0000000000000000000000000000000000000000000000000000000000000045"
       "0000000000000000000000000000000000000000000000000000000000000001"},
      {R"([{"type":"function","name":"bar","inputs":[{"name":"","type":"bytes3[2]"}],"outputs":[],"stateMutability":"pure"}])",
       "bar", {List({AbiValue(Ascii("abc")), AbiValue(Ascii("def"))})},
       "0xfce353f6"
       "6162630000000000000000000000000000000000000000000000000000000000"
       "6465660000000000000000000000000000000000000000000000000000000000"},
      {R"([{"type":"function","name":"sam","inputs":[{"name":"","type":"bytes"},{"name":"","type":"bool"},{"name":"","type":"uint256[]"}],"outputs":[],"stateMutability":"pure"}])",
       "sam", {AbiValue(Ascii("dave")), AbiValue(true), List({Int(1), Int(2), Int(3)})},
       "0xa5643bf2"
       "0000000000000000000000000000000000000000000000000000000000000060"
       "0000000000000000000000000000000000000000000000000000000000000001"
       "00000000000000000000000000000000000000000000000000000000000000a0"
       "0000000000000000000000000000000000000000000000000000000000000004"
       "6461766500000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000003"
       "0000000000000000000000000000000000000000000000000000000000000001"
       "0000000000000000000000000000000000000000000000000000000000000002"
       "0000000000000000000000000000000000000000000000000000000000000003"},
      {R"([{"type":"function","name":"f","inputs":[{"name":"","type":"uint256"},{"name":"","type":"uint32[]"},{"name":"","type":"bytes10"},{"name":"","type":"bytes"}],"outputs":[],"stateMutability":"pure"}])",
       "f", {Int(0x123), List({Int(0x456), Int(0x789)}), AbiValue(Ascii("1234567890")), AbiValue(Ascii("Hello, world!"))},
       "0x8be65246"
       "0000000000000000000000000000000000000000000000000000000000000123"
       "0000000000000000000000000000000000000000000000000000000000000080"
       "3132333435363738393000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000e0"
       "0000000000000000000000000000000000000000000000000000000000000002"
       "0000000000000000000000000000000000000000000000000000000000000456"
       "0000000000000000000000000000000000000000000000000000000000000789"
       "000000000000000000000000000000000000000000000000000000000000000d"
       "48656c6c6f2c20776f726c642100000000000000000000000000000000000000"},
      {R"([{"type":"function","name":"g","inputs":[{"name":"","type":"uint256[][]"},{"name":"","type":"string[]"}],"outputs":[],"stateMutability":"pure"}])",
       "g",
       {List({List({Int(1), Int(2)}), List({Int(3)})}),
        List({AbiValue(std::string("one")), AbiValue(std::string("two")), AbiValue(std::string("three"))})},
       "0x2289b18c"
       "0000000000000000000000000000000000000000000000000000000000000040"
       "0000000000000000000000000000000000000000000000000000000000000140"
       "0000000000000000000000000000000000000000000000000000000000000002"
       "0000000000000000000000000000000000000000000000000000000000000040"
       "00000000000000000000000000000000000000000000000000000000000000a0"
       "0000000000000000000000000000000000000000000000000000000000000002"
       "0000000000000000000000000000000000000000000000000000000000000001"
       "0000000000000000000000000000000000000000000000000000000000000002"
       "0000000000000000000000000000000000000000000000000000000000000001"
       "0000000000000000000000000000000000000000000000000000000000000003"
       "0000000000000000000000000000000000000000000000000000000000000003"
       "0000000000000000000000000000000000000000000000000000000000000060"
       "00000000000000000000000000000000000000000000000000000000000000a0"
       "00000000000000000000000000000000000000000000000000000000000000e0"
       "0000000000000000000000000000000000000000000000000000000000000003"
       "6f6e650000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000003"
       "74776f0000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000005"
       "7468726565000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto abi = Abi::Parse(c.abi);
    // ASSERT rather than EXPECT, since the next line dereferences the result; the whole test stops
    // here on failure, not just this case.
    ASSERT_TRUE(abi) << abi.error().message();
    auto packed = abi->Pack(c.method, c.args);
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(HexOf(*packed), c.want);

    // And back: the arguments decode from the call data after the selector.
    const AbiMethod* m = abi->Method(c.method);
    ASSERT_NE(m, nullptr);
    // The whole call data is passed, selector and arguments together. The comparison is of
    // pointers: lookup by name and by selector must reach the same AbiMethod object.
    EXPECT_EQ(abi->MethodBySelector(*packed), m);
    // Offsets in call data count from the end of the four selector bytes, so the decoder must be
    // given a view that starts there; with the selector left in, the words would be read four
    // bytes off.
    auto decoded = AbiDecode(TypesOf(m->inputs), ByteView(*packed).subspan(4));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.args);
  }
}

TEST(AbiTest, RoundTripsNestedAndExtremeValues) {
  // Used for the edges of the 256-bit types: two256 - 1 is the largest uint256, while int256 runs
  // from -two255 to two255 - 1.
  const BigInt two256 = BigInt(1) << 256;
  const BigInt two255 = BigInt(1) << 255;
  Bytes word(32, 0xab);
  Bytes other(32, 0x01);
  // Builds one order with its values in the same sequence as the tuple components in the JSON
  // further down. Tuples are matched by position, so a change to one must be made in the other.
  auto order = [](long long id, std::uint8_t seller, bool active) {
    return List({Int(id), AbiValue(Addr(seller)), Int(1000), Int(2000), Int(500), AbiValue(active)});
  };
  struct Case {
    std::string type;
    AbiValue value;
  };
  // The values sit on the edges of the layout. 33 bytes need two data words, the second holding
  // one byte and 31 of padding; an empty inner list between two full ones still has its own offset
  // and length; address[2][] is a dynamic list of static pairs, while string[2] has a fixed count
  // but dynamic elements and so needs offsets. The negative integers cover sign extension to a
  // full word.
  const std::vector<Case> cases = {
      {"bytes32[][]", List({List({AbiValue(word), AbiValue(other)}), List({}), List({AbiValue(other)})})},
      {"bytes32[][]", List({})},
      {"uint256[]", List({})},
      {"string", AbiValue(std::string("grüße, 世界 🚀"))},
      {"string", AbiValue(std::string())},
      {"bytes", AbiValue(Bytes(33, 0xff))},
      {"uint8", Int(255)},
      {"uint256", AbiValue(BigInt(two256 - 1))},
      {"uint256", Int(0)},
      {"int8", Int(-128)},
      {"int8", Int(127)},
      {"int256", AbiValue(BigInt(-two255))},
      {"int256", AbiValue(BigInt(two255 - 1))},
      {"int24", Int(-1)},
      {"bool", AbiValue(false)},
      {"bytes1", AbiValue(Bytes{0x7f})},
      {"function", AbiValue(Bytes(24, 0x5a))},
      {"address[2][]", List({List({AbiValue(Addr(1)), AbiValue(Addr(2))})})},
      {"string[2]", List({AbiValue(std::string("a")), AbiValue(std::string("bc"))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    AbiType t = MustType(c.type);
    // The encoder takes a list of types and a list of values. A span of length one over a single
    // object serves as such a list without building a vector.
    auto encoded = AbiEncode(std::span(&t, 1), std::span(&c.value, 1));
    ASSERT_TRUE(encoded) << encoded.error().message();
    // Whole words only: even the 33-byte value must come out padded to a multiple of 32.
    EXPECT_EQ(encoded->size() % 32, 0u);
    auto decoded = AbiDecode(std::span(&t, 1), *encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ((*decoded)[0], c.value);
  }

  // A list of order records, as the market's queries answer.
  auto abi = Abi::Parse(R"([{"type":"function","name":"getOrders","inputs":[],"outputs":[{"name":"","type":"tuple[]",
      "internalType":"struct OTCMarket.Order[]","components":[{"name":"id","type":"uint256"},{"name":"seller","type":"address"},
      {"name":"tokenAmount","type":"uint256"},{"name":"priceInUSDT","type":"uint256"},{"name":"remainingAmount","type":"uint256"},
      {"name":"isActive","type":"bool"}]}],"stateMutability":"view"}])");
  ASSERT_TRUE(abi) << abi.error().message();
  const AbiMethod* m = abi->Method("getOrders");
  ASSERT_NE(m, nullptr);
  // The canonical form spells a tuple as its component types in parentheses, without names or the
  // struct's own name. This is the spelling that goes into signatures, so a stray space or name
  // would change the selector.
  EXPECT_EQ(m->outputs[0].type.Canonical(), "(uint256,address,uint256,uint256,uint256,bool)[]");
  // Names are kept beside the type, by position, so index 3 is the fourth component.
  EXPECT_EQ(m->outputs[0].type.element().component_names()[3], "priceInUSDT");
  AbiValue orders = List({order(1, 7, true), order(2, 8, false)});
  auto types = TypesOf(m->outputs);
  auto encoded = AbiEncode(types, std::span(&orders, 1));
  ASSERT_TRUE(encoded);
  // Static tuples lie inline: a length and six words per order after the one offset.
  EXPECT_EQ(encoded->size(), 32u * (2 + 2 * 6));
  // Unpack returns one value per declared output. The single output here is the whole list, so
  // both orders are inside element 0.
  auto decoded = abi->Unpack("getOrders", *encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ((*decoded)[0], orders);
}

// Each value is wrong for its type by a small step: 256 is one over uint8, 128 and -129 lie one
// beyond either end of int8, and 2^256 is one over uint256. The others differ in size or kind:
// five bytes for bytes4, one element where two are fixed, text for an address and a number for a
// bool. The encoder must fail, not truncate, pad or convert.
TEST(AbiTest, EncodingRefusesValuesOutsideTheirType) {
  struct Case {
    std::string type;
    AbiValue value;
  };
  const std::vector<Case> cases = {
      {"uint8", Int(256)},
      {"uint256", Int(-1)},
      {"uint256", AbiValue(BigInt(BigInt(1) << 256))},
      {"int8", Int(128)},
      {"int8", Int(-129)},
      {"bytes4", AbiValue(Bytes(5, 0))},
      {"address", AbiValue(std::string("0x00"))},
      {"uint256[2]", List({Int(1)})},
      {"bool", Int(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    AbiType t = MustType(c.type);
    EXPECT_FALSE(AbiEncode(std::span(&t, 1), std::span(&c.value, 1)));
  }
}

TEST(AbiTest, DecodingRefusesDataThatPointsOutside) {
  struct Case {
    std::string name;
    std::string type;
    std::string data;
  };
  // Plays two parts below: as a plain word it is the number 1, and behind an offset it is a length
  // of 1.
  const std::string word1 = "0000000000000000000000000000000000000000000000000000000000000001";
  // 0x20 is the offset of whatever follows a head of one word, the normal start for a single
  // dynamic value.
  const std::string offset20 = "0000000000000000000000000000000000000000000000000000000000000020";
  // The bounds are missed narrowly where possible. 62 hex digits make 31 bytes, one short of a
  // word; offset 0x40 in 64 bytes of data points exactly at the end, where no length word is left;
  // length 0x21 asks for 33 bytes when 32 follow. The offset starting with ff ends in 0x20, so a
  // decoder that kept only its low 64 bits would accept it. The last five are long enough but not
  // canonical: for int8, 0x80 alone means 128, while a real -128 has ff in the upper bytes.
  const std::vector<Case> cases = {
      {"empty data for a word", "uint256", "0x"},
      {"truncated word", "uint256", "0x" + word1.substr(0, 62)},
      {"offset past the end", "bytes", "0x0000000000000000000000000000000000000000000000000000000000000040" + word1},
      {"offset beyond 64 bits", "string", "0xff00000000000000000000000000000000000000000000000000000000000020" + word1},
      {"length past the end", "bytes", "0x" + offset20 + "0000000000000000000000000000000000000000000000000000000000000021" +
                                           std::string(64, 'a')},
      // A huge element count must fail before anything is allocated for it.
      {"slice length past the end", "uint256[]", "0x" + offset20 + "00000000000000000000000000000000000000000000000000000000ffffffff"},
      {"nested offset past the end", "uint256[][]",
       "0x" + offset20 + word1 + "00000000000000000000000000000000000000000000000000000000000000ff"},
      {"bool other than 0 or 1", "bool", "0x0000000000000000000000000000000000000000000000000000000000000002"},
      {"dirty address padding", "address", "0x0000000000000000000000010000000000000000000000000000000000000001"},
      {"uint8 over 255", "uint8", "0x0000000000000000000000000000000000000000000000000000000000000100"},
      {"int8 not sign-extended", "int8", "0x0000000000000000000000000000000000000000000000000000000000000080"},
      {"bytes2 with dirty padding", "bytes2", "0x1234560000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AbiType t = MustType(c.type);
    auto decoded = AbiDecode(std::span(&t, 1), Hex(c.data));
    ASSERT_FALSE(decoded);
    // Checks the shared prefix of the message and not its full text, so the wording of a single
    // error can change without touching these cases.
    EXPECT_TRUE(decoded.error().message().starts_with("abi: ")) << decoded.error().message();
  }
}

TEST(AbiTest, ParsesEveryEntryKindAndOlderKeys) {
  // The fourth and fifth entries have no "type" and use the older "constant" and "payable" flags.
  // They must be read as functions, with constant true giving "view" and payable true giving
  // "payable". The two "over" entries are overloads that differ only in their inputs.
  auto abi = Abi::Parse(R"([
    {"type":"constructor","inputs":[{"name":"a","type":"address"}],"stateMutability":"nonpayable"},
    {"type":"fallback","stateMutability":"payable"},
    {"type":"receive","stateMutability":"payable"},
    {"constant":true,"inputs":[],"name":"old","outputs":[{"name":"","type":"uint"}],"payable":false},
    {"constant":false,"inputs":[],"name":"pay","outputs":[],"payable":true},
    {"type":"function","name":"over","inputs":[],"outputs":[],"stateMutability":"nonpayable"},
    {"type":"function","name":"over","inputs":[{"name":"x","type":"uint256"}],"outputs":[],"stateMutability":"nonpayable"},
    {"type":"event","name":"Transfer","anonymous":false,"inputs":[{"indexed":true,"name":"from","type":"address"},
      {"indexed":true,"name":"to","type":"address"},{"indexed":false,"name":"value","type":"uint256"}]},
    {"type":"error","name":"ERC20InvalidSender","inputs":[{"name":"sender","type":"address","internalType":"address"}]}
  ])");
  ASSERT_TRUE(abi) << abi.error().message();
  ASSERT_TRUE(abi->constructor());
  EXPECT_EQ(abi->constructor()->inputs[0].name, "a");
  // The first operand guards the second: the fallback is dereferenced only once it is known to
  // exist.
  EXPECT_TRUE(abi->fallback() && abi->fallback()->IsPayable());
  EXPECT_TRUE(abi->receive());
  EXPECT_EQ(abi->Method("old")->state_mutability, "view");
  EXPECT_EQ(abi->Method("old")->signature, "old()");
  // "uint" is shorthand for uint256, and the long form must be used in signatures.
  EXPECT_EQ(abi->Method("old")->outputs[0].type.Canonical(), "uint256");
  EXPECT_EQ(abi->Method("pay")->state_mutability, "payable");
  // Lookup is by name, so overloads need distinct keys: the first keeps "over" and the second
  // becomes "over0". Only the key changes; the signature, and with it the selector, still uses the
  // real name.
  ASSERT_NE(abi->Method("over0"), nullptr);
  EXPECT_EQ(abi->Method("over0")->signature, "over(uint256)");
  // An event's id is the Keccak-256 of its signature, here Transfer(address,address,uint256).
  // Parameter names and the indexed flags play no part in it.
  EXPECT_EQ(abi->Event("Transfer")->id.Hex(), "0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef");
  EXPECT_EQ(abi->EventById(abi->Event("Transfer")->id), abi->Event("Transfer"));
  // An error is found by the first four bytes of its signature's hash, as a method is.
  const AbiError* e = abi->ErrorBySelector(Hex("0x96c6fd1e"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "ERC20InvalidSender");

  // In turn: an object where an array is expected, an unknown entry type, an integer width that is
  // not a multiple of 8, a tuple without components, and fixed bytes longer than the limit of 32.
  for (std::string_view bad : {R"({"type":"function"})", R"([{"type":"banana","name":"x"}])",
                               R"([{"type":"function","name":"x","inputs":[{"name":"a","type":"uint7"}]}])",
                               R"([{"type":"function","name":"x","inputs":[{"name":"a","type":"tuple"}]}])",
                               R"([{"type":"function","name":"x","inputs":[{"name":"a","type":"bytes33"}]}])"}) {
    EXPECT_FALSE(Abi::Parse(bad)) << bad;
  }
}

TEST(AbiTest, UnpackOfEmptyReturnDataIsTheNamedError) {
  auto abi = Abi::Parse(R"([{"type":"function","name":"balanceOf","inputs":[{"name":"account","type":"address"}],
      "outputs":[{"name":"","type":"uint256"}],"stateMutability":"view"},
      {"type":"function","name":"burn","inputs":[],"outputs":[],"stateMutability":"nonpayable"}])");
  ASSERT_TRUE(abi);
  auto empty = abi->Unpack("balanceOf", {});
  ASSERT_FALSE(empty);
  // The error is matched by identity as well as by text, so callers can branch on it without
  // comparing strings.
  EXPECT_TRUE(empty.error().Is(kErrEmptyReturnData));
  EXPECT_EQ(empty.error().message(), "abi: attempting to unmarshall an empty string while arguments are expected");
  // With no outputs declared, empty data is the correct answer, so the same input that fails for
  // balanceOf must succeed here.
  EXPECT_TRUE(abi->Unpack("burn", {}));
  auto packed = abi->Pack("balanceOf", std::vector<AbiValue>{AbiValue(Addr(0x42))});
  ASSERT_TRUE(packed);
  EXPECT_EQ(HexOf(*packed), "0x70a082310000000000000000000000000000000000000000000000000000000000000042");
}

TEST(AbiTest, LogsDecodeIndexedInputsFromTopicsAndTheRestFromData) {
  auto abi = Abi::Parse(R"([
    {"type":"event","name":"Transfer","anonymous":false,"inputs":[{"indexed":true,"name":"from","type":"address"},
      {"indexed":true,"name":"to","type":"address"},{"indexed":false,"name":"value","type":"uint256"}]},
    {"type":"event","name":"Approval","anonymous":false,"inputs":[{"indexed":true,"name":"owner","type":"address"},
      {"indexed":true,"name":"spender","type":"address"},{"indexed":false,"name":"value","type":"uint256"}]},
    {"type":"event","name":"Named","anonymous":false,"inputs":[{"indexed":true,"name":"label","type":"string"},
      {"indexed":false,"name":"note","type":"string"},{"indexed":true,"name":"id","type":"uint256"}]}
  ])");
  ASSERT_TRUE(abi) << abi.error().message();
  const AbiEvent& transfer = *abi->Event("Transfer");

  Log log{.address = Addr(9)};
  // Topic 0 is the event id and the indexed inputs follow in declared order. The value is not
  // indexed, so it travels in the data, where 0x3e8 is 1000.
  log.topics = {transfer.id, *TopicOf(AbiType::AddressType(), Addr(1)), *TopicOf(AbiType::AddressType(), Addr(2))};
  log.data = Hex("0x00000000000000000000000000000000000000000000000000000000000003e8");
  auto values = DecodeLog(transfer, log);
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, (std::vector<AbiValue>{Addr(1), Addr(2), Int(1000)}));

  // Approval has the same input types and indexed flags as Transfer, so only topic 0 tells them
  // apart. Without that check the log would decode as an approval with plausible values.
  auto mismatch = DecodeLog(*abi->Event("Approval"), log);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "event signature mismatch");
  Log bare = log;
  bare.topics.clear();
  auto none = DecodeLog(transfer, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no event signature");
  Log short_topics = log;
  // Leaves the id and one address for an event with two indexed inputs; a missing topic must be an
  // error.
  short_topics.topics.pop_back();
  EXPECT_FALSE(DecodeLog(transfer, short_topics));

  // An indexed string is stored as its hash, and that is what comes back.
  const AbiEvent& named = *abi->Event("Named");
  Log n{.address = Addr(9)};
  // In the declaration the unindexed note stands between the two indexed inputs, so the topics
  // skip it: id, label, number.
  n.topics = {named.id, Keccak256(std::string_view("label")), *TopicOf(AbiType::Uint(), Int(7))};
  AbiValue note = std::string("a note");
  AbiType string_type = AbiType::String();
  // Only the unindexed input goes into the data, encoded as though it were the sole argument.
  n.data = *AbiEncode(std::span(&string_type, 1), std::span(&note, 1));
  auto named_values = DecodeLog(named, n);
  ASSERT_TRUE(named_values) << named_values.error().message();
  const Hash label_hash = Keccak256(std::string_view("label"));
  // Results come back in declared order, with topics and data merged: label, note, id. A hash
  // cannot be turned back into its string, so element 0 is a 32-byte value and not text.
  EXPECT_EQ((*named_values)[0], AbiValue(Bytes(label_hash.bytes.begin(), label_hash.bytes.end())));
  EXPECT_EQ((*named_values)[1], note);
  EXPECT_EQ((*named_values)[2], Int(7));
}

TEST(AbiTest, TypedHelpersConvertBothWays) {
  // An inner list with one hash and an empty one, so that the nesting itself has to survive the
  // conversion.
  std::vector<std::vector<Hash>> proofs = {{Hash{}}, {}};
  proofs[0][0].bytes[0] = 0xaa;
  AbiValue v = ToAbi(proofs);
  auto back = FromAbi<std::vector<std::vector<Hash>>>(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, proofs);
  EXPECT_EQ(*FromAbi<std::uint8_t>(Int(6)), 6);
  // FromAbi reports a misfit instead of narrowing: 256 does not become 0 in a uint8, a bool is no
  // address, and three bytes do not fill a FixedBytes<4>.
  EXPECT_FALSE(FromAbi<std::uint8_t>(Int(256)));
  EXPECT_FALSE(FromAbi<Address>(AbiValue(true)));
  EXPECT_FALSE(FromAbi<FixedBytes<4>>(AbiValue(Bytes(3, 0))));
}

}  // namespace
}  // namespace pelto::eth
