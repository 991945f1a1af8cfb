#include "orvane/tools/builtin/codeinterpreter/internal/expr.h"

#include <gtest/gtest.h>

#include <string>

#include "orvane/tools/builtin/codeinterpreter/code_interpreter.h"

namespace pelto::orvane::tools::builtin::codeinterpreter {
namespace {

ToolResponse Calculate(const std::string& expression) {
  ToolRegistry registry;
  EXPECT_TRUE(RegisterCalculator(registry));
  auto tool = registry.Get(kCalculatorTool);
  EXPECT_NE(tool, nullptr);
  auto resp = tool->Run(base::Ctx::Background(),
                        ToolCall{.id = "c1", .name = kCalculatorTool,
                                 .input = base::ToJsonText(CalculatorInput{.expression = expression})});
  EXPECT_TRUE(resp) << "the calculator never fails the step";
  return resp ? *resp : ToolResponse{};
}

TEST(CalculatorTest, AnswersExpressionsAsTextOrError) {
  struct Case {
    const char* expression;
    const char* content;
    bool error;
  } cases[] = {
      {"2 + 2", "4", false},
      {"10 / 4", "2.5", false},
      {"1000 * 1000", "1e+06", false},  // base::FormatFloat's exponent form
      {"0.00001 * 2", "2e-05", false},
      {"123456", "123456", false},
      {"sqrt(16)", "4", false},
      {"pow(2, 10)", "1024", false},
      {"pi", "3.141592653589793", false},
      {"e", "2.718281828459045", false},
      {"cos(0) + sin(0) + tan(0)", "1", false},
      {"2 + 3 * 4", "14", false},
      {"(2 + 3) * 4", "20", false},
      {"10 - 4 - 3", "3", false},        // left-associative
      {"2 ^ 3 ^ 2", "512", false},       // right-associative
      {"-2 ^ 2", "-4", false},
      {"-(3 - 5)", "2", false},
      {"--3", "3", false},
      {"7 % 4", "3", false},
      {"1.5e3 + .5", "1500.5", false},
      {"2 < 3", "true", false},
      {"2 == 3", "false", false},
      {"", "expression parameter is required", true},
      {"2 +", "invalid expression: unexpected end of expression", true},
      {"2 + * 3", "invalid expression: unexpected '*' at position 5", true},
      {"(1 + 2", "invalid expression: unexpected end of expression", true},
      {"1 + 2)", "invalid expression: unexpected ')' at position 6", true},
      {"2 # 3", "invalid expression: unexpected '#' at position 3", true},
      {"log(2)", "invalid expression: unknown function: log", true},
      {"sqrt(1, 2)", "invalid expression: sqrt takes 1 argument, got 2", true},
      {"pow(2)", "invalid expression: pow takes 2 arguments, got 1", true},
      {"x + 1", "evaluation failed: unknown name: x", true},
      {"1 / 0", "evaluation failed: division by zero", true},
      {"5 % (2 - 2)", "evaluation failed: division by zero", true},
      {"(1 < 2) + 1", "evaluation failed: operator + needs numbers", true},
  };
  for (const auto& c : cases) {
    ToolResponse resp = Calculate(c.expression);
    EXPECT_EQ(resp.content, c.content) << c.expression;
    EXPECT_EQ(resp.is_error, c.error) << c.expression;
  }
}

// Function names are checked when parsing and value names when evaluating, each against
// the caller's table, so one parsed expression can be evaluated over other values.
TEST(ExprTest, ParsingAndEvaluationUseTheirOwnTables) {
  ExprFunctions functions = {{"twice", {.arity = 1, .fn = [](const std::vector<double>& a) { return 2 * a[0]; }}}};
  auto expr = Expr::Parse("twice(x) + 1", functions);
  ASSERT_TRUE(expr) << expr.error().message();
  auto a = expr->Evaluate({{"x", 3}});
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<double>(*a), 7);
  auto b = expr->Evaluate({{"x", -1}});
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<double>(*b), -1);
  EXPECT_EQ(expr->Evaluate({}).error().message(), "unknown name: x");

  EXPECT_EQ(Expr::Parse("sqrt(4)", {}).error().message(), "unknown function: sqrt");
}

// Evaluation recurses over the tree, so a hostile length is refused when parsing instead
// of overflowing the stack.
TEST(ExprTest, RefusesExpressionsTooDeepToEvaluate) {
  std::string sum = "1";
  for (int i = 0; i < 5000; ++i) sum += "+1";
  EXPECT_EQ(Expr::Parse(sum, {}).error().message(), "expression nests too deeply");
  EXPECT_EQ(Expr::Parse(std::string(5000, '(') + "1" + std::string(5000, ')'), {}).error().message(),
            "expression nests too deeply");
  EXPECT_EQ(Expr::Parse(std::string(5000, '-') + "1", {}).error().message(), "expression nests too deeply");

  std::string fine = "1";
  for (int i = 0; i < 500; ++i) fine += "+1";
  auto expr = Expr::Parse(fine, {});
  ASSERT_TRUE(expr);
  EXPECT_EQ(std::get<double>(*expr->Evaluate({})), 501);
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::codeinterpreter
