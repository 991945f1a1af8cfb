/*
 * Runs the binder from JSON arguments to JSON result. The fixture binds a small geometry service,
 * and its helper hashes a method name, parses the argument text and makes the call; tests then
 * compare the dumped result or the exact error text. Further tests build their own binder for pair
 * results and for an absent service, or add raw handlers that fail halfway to check what remains
 * in the output buffer.
 */
#include "binder/binder.h"

#include <gtest/gtest.h>

namespace pelto::binder {
namespace {

struct Point {
  int x = 0;
  int y = 0;
};
PELTO_JSON(Point, PELTO_FIELD(x, "x"), PELTO_FIELD(y, "y"))

class Geometry {
 public:
  Point Add(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
  // A const member, so binding it takes the const overload of BindMember, while Add takes the
  // other one.
  base::Result<double> Divide(double a, double b) const {
    if (b == 0) return base::Fail("division by zero");
    return a / b;
  }
  // Takes the context first, which the binder fills in; `last` records that the page's argument
  // reached this object.
  base::Status Check(const base::Ctx& ctx, std::string name) {
    if (ctx.done()) return base::Fail("late");
    last = name;
    return base::Ok();
  }
  std::vector<std::string> Names() const { return {"a", "b"}; }
  // Two results without an error, as a language guess and its confidence.
  std::pair<std::string, double> Nearest(double v) const { return {v < 0 ? "negative" : "positive", v * v}; }
  // The second half is what the first leaves over, so the two add up to v: 7 gives 3 and 4.
  base::Result<std::pair<int, int>> Split(int v) const {
    if (v < 0) return base::Fail("negative");
    return std::pair{v / 2, v - v / 2};
  }
  std::string last;
};

// The binder keeps a bare pointer to `geo`, so the service has to live as long as calls are made.
// The order of the bindings matters too: a test below expects Check at index 2.
class BinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binder.Service("pelto/geometry.Geometry", &geo)
        .Method("Add", &Geometry::Add)
        .Method("Divide", &Geometry::Divide)
        .Method("Check", &Geometry::Check)
        .Method("Names", &Geometry::Names);
  }
  // `args` must be valid JSON, because the parse result is dereferenced at once.
  base::Result<Json> Call(std::string_view name, std::string_view args) {
    return binder.Call(base::Ctx::Background(), MethodId(name), *base::ParseJson(args));
  }
  Binder binder;
  Geometry geo;
};

// The page calls by these numbers, so the hash must stay exactly this one. An empty name skips the
// loop and yields the starting value.
TEST(MethodIdTest, IsFnv1a32) {
  EXPECT_EQ(MethodId(""), 2166136261u);
  EXPECT_EQ(MethodId("a"), 0xe40c292cu);
  EXPECT_EQ(MethodId("foobar"), 0xbf9cf968u);
}

TEST_F(BinderTest, CallsByNumberWithPositionalArguments) {
  // The second point spells its key "X" and still fills x: 1 + 10 = 11, and 2 + 20 = 22.
  auto r = Call("pelto/geometry.Geometry.Add", R"([{"x":1,"y":2},{"X":10,"y":20}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::Dump(*r), R"({"x":11,"y":22})");

  r = Call("pelto/geometry.Geometry.Divide", "[1, 4]");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::Dump(*r), "0.25");

  r = Call("pelto/geometry.Geometry.Names", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(base::Dump(*r), R"(["a","b"])");
}

TEST(BinderResultsTest, TwoResultsAnswerAsATwoElementArray) {
  Binder binder;
  Geometry geo;
  binder.Service("pelto/geometry.Geometry", &geo).Method("Nearest", &Geometry::Nearest).Method("Split", &Geometry::Split);
  auto Call = [&](std::string_view name, std::string_view args) {
    return binder.Call(base::Ctx::Background(), MethodId(name), *base::ParseJson(args));
  };
  // The square of -0.5 is 0.25, which a double holds exactly, so the text can be compared as it
  // is.
  auto r = Call("pelto/geometry.Geometry.Nearest", "[-0.5]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::Dump(*r), R"(["negative",0.25])");
  r = Call("pelto/geometry.Geometry.Split", "[7]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::Dump(*r), "[3,4]");
  // A failed Result answers its error alone, with no array around it.
  r = Call("pelto/geometry.Geometry.Split", "[-1]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "negative");
}

TEST_F(BinderTest, ContextParameterIsNotAPageArgument) {
  auto r = Call("pelto/geometry.Geometry.Check", R"(["zed"])");
  ASSERT_TRUE(r) << r.error().message();
  // Check returns a Status, which has no value to write, so success reads as null.
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(geo.last, "zed");
  auto methods = binder.Methods();
  ASSERT_EQ(methods.size(), 4u);
  EXPECT_EQ(methods[2].name, "pelto/geometry.Geometry.Check");
  // Two parameters less the context leave one page argument.
  EXPECT_EQ(methods[2].arity, 1);
}

TEST_F(BinderTest, FailuresAreTexts) {
  // The rows fail at different stages: the zero divisor inside the method, the short list at the
  // arity check before the handler runs, and the last two while arguments are decoded, where
  // positions count from 1.
  struct Case {
    std::string_view method, args, error;
  } cases[] = {
      {"pelto/geometry.Geometry.Divide", "[1, 0]", "division by zero"},
      {"pelto/geometry.Geometry.Divide", "[1]", "received 1 arguments to method 'pelto/geometry.Geometry.Divide', expected 2"},
      {"pelto/geometry.Geometry.Divide", R"([1, "x"])", "argument 2: json: cannot unmarshal string into value of type number"},
      {"pelto/geometry.Geometry.Add", R"([{"x":"1"}, {}])", "argument 1: json: cannot unmarshal string into field x of type number"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(BinderTest, UnknownNumber) {
  // Relies on none of the fixture's four names hashing to 12345.
  auto r = binder.Call(base::Ctx::Background(), 12345, Json::array());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrUnknownMethod));
  EXPECT_FALSE(binder.Has(12345));
}

TEST(BinderAbsentTest, AbsentServiceKeepsNumbersAndAnswersAnError) {
  Binder binder;
  // The pointer needs its type, since Service deduces the class from it and a plain nullptr would
  // not do.
  Geometry* none = nullptr;
  binder.Service("pelto/geometry.Geometry", none).Method("Add", &Geometry::Add).Method("Check", &Geometry::Check);
  auto methods = binder.Methods();
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].arity, 2);
  EXPECT_EQ(methods[1].arity, 1);
  // Two arguments are passed because the arity check comes before the handler that answers the
  // error; a shorter list would report the count instead.
  auto r = binder.CallByName(base::Ctx::Background(), "pelto/geometry.Geometry.Add", *base::ParseJson("[{}, {}]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "method 'pelto/geometry.Geometry.Add' is not available: its service is not running");
}

TEST_F(BinderTest, CallIntoAppendsTheResultAndLeavesNothingOfAFailure) {
  // A method that fails or throws after writing part of its answer.
  binder.RegisterStreamed("pelto/x.Y.Half", 1, [](const base::Ctx&, const Json& args, base::JsonWriter& w) -> base::Status {
    // Both failures come after the object was opened and its key given, so there is a partial
    // answer to drop.
    w.BeginObject();
    w.Key("partial");
    if (args[0] == "throw") throw std::runtime_error("midway");
    if (args[0] == "fail") return base::Fail("gave up");
    w.Bool(true);
    w.EndObject();
    return base::Ok();
  });
  binder.Register("pelto/x.Y.Tree", 0, [](const base::Ctx&, const Json&) -> base::Result<Json> {
    // Shows the text form as well: "<&>" stays unescaped and 1.0 is written as 1.
    return Json{{"html", "<&>"}, {"n", 1.0}};
  });
  // An empty `error` means success. The expected outputs never close the outer brace, since
  // CallInto appends only the result; null as arguments stands for an empty list.
  struct Case {
    std::string_view method, args, out, error;
  } cases[] = {
      {"pelto/x.Y.Half", R"(["ok"])", R"({"result":{"partial":true})", ""},
      {"pelto/x.Y.Half", R"(["fail"])", R"({"result":)", "gave up"},
      {"pelto/x.Y.Half", R"(["throw"])", R"({"result":)", "method 'pelto/x.Y.Half' failed: midway"},
      {"pelto/x.Y.Tree", "[]", R"({"result":{"html":"<&>","n":1})", ""},
      {"pelto/geometry.Geometry.Check", R"(["a"])", R"({"result":null)", ""},
      {"pelto/geometry.Geometry.Names", "null", R"({"result":["a","b"])", ""},
      {"pelto/geometry.Geometry.Names", "[1]", R"({"result":)", "received 1 arguments to method 'pelto/geometry.Geometry.Names', expected 0"},
  };
  for (const auto& c : cases) {
    // Starts non-empty, like a reply under construction, so a failure that cleared the whole
    // buffer would show up too.
    std::string out = R"({"result":)";
    auto st = binder.CallInto(base::Ctx::Background(), MethodId(c.method), *base::ParseJson(c.args), out);
    EXPECT_EQ(out, c.out) << c.method << " " << c.args;
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.method << " " << c.args;
  }
}

TEST_F(BinderTest, ExceptionBecomesErrorText) {
  // The lambda's signature gives arity 0 and an int result; the exception is caught in CallInto,
  // which puts the method's name before its text.
  binder.Bind("pelto/x.Y.Throw", []() -> int { throw std::runtime_error("boom"); });
  auto r = Call("pelto/x.Y.Throw", "[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "method 'pelto/x.Y.Throw' failed: boom");
}

}  // namespace
}  // namespace pelto::binder
