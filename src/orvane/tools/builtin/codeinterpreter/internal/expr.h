// A small infix expression evaluator over 64-bit floats: parsing and evaluation are two
// steps, each against its own table, so a caller decides which function names an
// expression may call (checked when it is parsed) and which value names it may read
// (looked up when it is evaluated).
//
// Grammar, loosest binding first:
//   comparison  := sum [("<" | "<=" | ">" | ">=" | "==" | "!=") sum]
//   sum         := product {("+" | "-") product}
//   product     := unary {("*" | "/" | "%") unary}
//   unary       := ("-" | "+") unary | power
//   power       := primary ["^" unary]          (right-associative, so -2^2 is -4)
//   primary     := number | name | name "(" [comparison {"," comparison}] ")" | "(" comparison ")"
// Numbers are decimal ("2", "2.5", ".5", "1e-3"). A comparison gives a truth value; a
// truth value cannot be computed with, so "(1 < 2) + 1" fails in evaluation.
//
// A parsed Expr is immutable and may be evaluated from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace pelto::orvane::tools::builtin::codeinterpreter {

struct ExprFunction {
  int arity = 1;
  std::function<double(const std::vector<double>&)> fn{};
};
using ExprFunctions = std::map<std::string, ExprFunction, std::less<>>;
using ExprValues = std::map<std::string, double, std::less<>>;

// What an expression evaluates to: a number, a truth value or a text.
using ExprValue = std::variant<double, bool, std::string>;

struct ExprNode;

class Expr {
 public:
  // Fails with a message naming what is wrong and where ("unexpected ')' at position 4",
  // "unknown function: foo", "sqrt takes 1 argument, got 2").
  static base::Result<Expr> Parse(std::string_view text, const ExprFunctions& functions);

  // Fails on a name missing from `values` ("unknown name: x"), a division or remainder by
  // zero ("division by zero") and arithmetic on a truth value.
  base::Result<ExprValue> Evaluate(const ExprValues& values) const;

 private:
  explicit Expr(std::shared_ptr<const ExprNode> root) : root_(std::move(root)) {}
  std::shared_ptr<const ExprNode> root_;
};

// The functions and values the calculator offers: sqrt, sin, cos, tan, pow; pi, e.
const ExprFunctions& CalculatorFunctions();
const ExprValues& CalculatorValues();

}  // namespace pelto::orvane::tools::builtin::codeinterpreter
