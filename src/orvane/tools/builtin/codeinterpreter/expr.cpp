#include "orvane/tools/builtin/codeinterpreter/internal/expr.h"

#include <cctype>
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/text.h"

namespace pelto::orvane::tools::builtin::codeinterpreter {

struct ExprNode {
  enum class Kind { kNumber, kName, kUnary, kBinary, kCall };
  Kind kind = Kind::kNumber;
  double number = 0;
  std::string op{};  // operator text, or the name of a name or call
  std::vector<std::shared_ptr<const ExprNode>> args{};
  ExprFunction function{};  // kCall: copied from the parse table
  int depth = 1;          // of the tree below and including this node
};

namespace {

using Node = std::shared_ptr<const ExprNode>;

class Parser {
 public:
  Parser(std::string_view text, const ExprFunctions& functions) : text_(text), functions_(functions) {}

  base::Result<Node> ParseAll() {
    PELTO_ASSIGN_OR_RETURN(Node root, Comparison());
    SkipBlanks();
    if (pos_ < text_.size()) return Unexpected();
    return root;
  }

 private:
  void SkipBlanks() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool Take(std::string_view token) {
    SkipBlanks();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  base::Error UnexpectedError() const {
    if (pos_ >= text_.size()) return base::Error("unexpected end of expression");
    return base::Error(fmt::format("unexpected '{}' at position {}", text_[pos_], pos_ + 1));
  }
  std::unexpected<base::Error> Unexpected() const { return base::Fail(UnexpectedError()); }

  static Node Make(ExprNode n) {
    for (const auto& a : n.args) n.depth = std::max(n.depth, a->depth + 1);
    return std::make_shared<const ExprNode>(std::move(n));
  }
  // Evaluation and the tree's destruction recurse, so a chain of ten thousand "+1" is
  // refused here rather than overflowing the stack later.
  static base::Result<Node> Binary(std::string op, Node left, Node right) {
    Node n = Make({.kind = ExprNode::Kind::kBinary, .op = std::move(op), .args = {std::move(left), std::move(right)}});
    if (n->depth > kMaxTreeDepth) return base::Fail("expression nests too deeply");
    return n;
  }

  base::Result<Node> Comparison() {
    PELTO_ASSIGN_OR_RETURN(Node left, Sum());
    for (std::string_view op : {"<=", ">=", "==", "!=", "<", ">"}) {
      if (Take(op)) {
        PELTO_ASSIGN_OR_RETURN(Node right, Sum());
        return Binary(std::string(op), left, right);
      }
    }
    return left;
  }

  base::Result<Node> Sum() {
    PELTO_ASSIGN_OR_RETURN(Node left, Product());
    for (;;) {
      std::string op = Take("+") ? "+" : Take("-") ? "-" : "";
      if (op.empty()) return left;
      PELTO_ASSIGN_OR_RETURN(Node right, Product());
      PELTO_ASSIGN_OR_RETURN(left, Binary(op, left, right));
    }
  }

  base::Result<Node> Product() {
    PELTO_ASSIGN_OR_RETURN(Node left, Unary());
    for (;;) {
      std::string op = Take("*") ? "*" : Take("/") ? "/" : Take("%") ? "%" : "";
      if (op.empty()) return left;
      PELTO_ASSIGN_OR_RETURN(Node right, Unary());
      PELTO_ASSIGN_OR_RETURN(left, Binary(op, left, right));
    }
  }

  base::Result<Node> Unary() {
    if (++depth_ > kMaxDepth) return base::Fail("expression nests too deeply");
    base::Result<Node> out;
    if (Take("-")) {
      PELTO_ASSIGN_OR_RETURN(Node operand, Unary());
      out = Make({.kind = ExprNode::Kind::kUnary, .op = "-", .args = {operand}});
    } else if (Take("+")) {
      out = Unary();
    } else {
      out = Power();
    }
    --depth_;
    return out;
  }

  base::Result<Node> Power() {
    PELTO_ASSIGN_OR_RETURN(Node base, Primary());
    if (!Take("^")) return base;
    PELTO_ASSIGN_OR_RETURN(Node exponent, Unary());
    return Binary("^", base, exponent);
  }

  base::Result<Node> Primary() {
    SkipBlanks();
    if (pos_ >= text_.size()) return Unexpected();
    const char c = text_[pos_];
    if (Take("(")) {
      PELTO_ASSIGN_OR_RETURN(Node inner, Comparison());
      if (!Take(")")) return Unexpected();
      return inner;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return Number();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return NameOrCall();
    return Unexpected();
  }

  base::Result<Node> Number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    };
    digits();
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::size_t mark = pos_++;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        digits();
      } else {
        pos_ = mark;  // "2e" is the number 2 followed by the name e, which then fails
      }
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    auto value = base::ParseFloat(literal);
    if (!value) return base::Fail(fmt::format("invalid number '{}' at position {}", literal, start + 1));
    return Make({.kind = ExprNode::Kind::kNumber, .number = *value});
  }

  base::Result<Node> NameOrCall() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
      ++pos_;
    }
    std::string name(text_.substr(start, pos_ - start));
    if (!Take("(")) return Make({.kind = ExprNode::Kind::kName, .op = name});
    auto fn = functions_.find(name);
    if (fn == functions_.end()) return base::Fail("unknown function: " + name);
    std::vector<Node> args;
    if (!Take(")")) {
      do {
        PELTO_ASSIGN_OR_RETURN(Node arg, Comparison());
        args.push_back(std::move(arg));
      } while (Take(","));
      if (!Take(")")) return Unexpected();
    }
    if (static_cast<int>(args.size()) != fn->second.arity) {
      return base::Fail(fmt::format("{} takes {} argument{}, got {}", name, fn->second.arity,
                                    fn->second.arity == 1 ? "" : "s", args.size()));
    }
    return Make({.kind = ExprNode::Kind::kCall, .op = name, .args = std::move(args), .function = fn->second});
  }

  // Deep enough for any expression a person writes; shallow enough that a hostile
  // "------...1" cannot exhaust the stack.
  static constexpr int kMaxDepth = 200;
  static constexpr int kMaxTreeDepth = 1000;

  std::string_view text_;
  const ExprFunctions& functions_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

base::Result<double> Number(const ExprValue& v, std::string_view op) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  return base::Fail(fmt::format("operator {} needs numbers", op));
}

base::Result<ExprValue> Eval(const ExprNode& n, const ExprValues& values) {
  switch (n.kind) {
    case ExprNode::Kind::kNumber:
      return n.number;
    case ExprNode::Kind::kName: {
      auto it = values.find(n.op);
      if (it == values.end()) return base::Fail("unknown name: " + n.op);
      return it->second;
    }
    case ExprNode::Kind::kUnary: {
      PELTO_ASSIGN_OR_RETURN(ExprValue v, Eval(*n.args[0], values));
      PELTO_ASSIGN_OR_RETURN(double d, Number(v, n.op));
      return -d;
    }
    case ExprNode::Kind::kCall: {
      std::vector<double> args;
      for (const auto& a : n.args) {
        PELTO_ASSIGN_OR_RETURN(ExprValue v, Eval(*a, values));
        PELTO_ASSIGN_OR_RETURN(double d, Number(v, n.op + "()"));
        args.push_back(d);
      }
      return n.function.fn(args);
    }
    case ExprNode::Kind::kBinary:
      break;
  }
  PELTO_ASSIGN_OR_RETURN(ExprValue lv, Eval(*n.args[0], values));
  PELTO_ASSIGN_OR_RETURN(ExprValue rv, Eval(*n.args[1], values));
  if (n.op == "==" || n.op == "!=") {
    if (lv.index() != rv.index()) return base::Fail(fmt::format("operator {} needs operands of one kind", n.op));
    return (lv == rv) == (n.op == "==");
  }
  PELTO_ASSIGN_OR_RETURN(double l, Number(lv, n.op));
  PELTO_ASSIGN_OR_RETURN(double r, Number(rv, n.op));
  if (n.op == "+") return l + r;
  if (n.op == "-") return l - r;
  if (n.op == "*") return l * r;
  if (n.op == "/" || n.op == "%") {
    // A model asking for x / 0 means a mistake, not +Inf.
    if (r == 0) return base::Fail("division by zero");
    return n.op == "/" ? l / r : std::fmod(l, r);
  }
  if (n.op == "^") return std::pow(l, r);
  if (n.op == "<") return l < r;
  if (n.op == "<=") return l <= r;
  if (n.op == ">") return l > r;
  return l >= r;
}

}  // namespace

base::Result<Expr> Expr::Parse(std::string_view text, const ExprFunctions& functions) {
  Parser parser(text, functions);
  PELTO_ASSIGN_OR_RETURN(Node root, parser.ParseAll());
  return Expr(std::move(root));
}

base::Result<ExprValue> Expr::Evaluate(const ExprValues& values) const { return Eval(*root_, values); }

const ExprFunctions& CalculatorFunctions() {
  static const ExprFunctions table = {
      {"sqrt", {.arity = 1, .fn = [](const std::vector<double>& a) { return std::sqrt(a[0]); }}},
      {"sin", {.arity = 1, .fn = [](const std::vector<double>& a) { return std::sin(a[0]); }}},
      {"cos", {.arity = 1, .fn = [](const std::vector<double>& a) { return std::cos(a[0]); }}},
      {"tan", {.arity = 1, .fn = [](const std::vector<double>& a) { return std::tan(a[0]); }}},
      {"pow", {.arity = 2, .fn = [](const std::vector<double>& a) { return std::pow(a[0], a[1]); }}},
  };
  return table;
}

const ExprValues& CalculatorValues() {
  static const ExprValues table = {{"pi", std::numbers::pi}, {"e", std::numbers::e}};
  return table;
}

}  // namespace pelto::orvane::tools::builtin::codeinterpreter
