/*
 * Finds the tool calls a model wrote into its text, strips them from that text, and builds the
 * prompt that tells a model how to write them. ParseToolCalls tries five forms one after another,
 * and the first to yield a call decides the result. Each form locates its piece of text, decodes
 * it, turns the argument values into strings and hands them to MakeCall, so all forms produce the
 * same kind of ToolCall. Text that does not decode is passed over without an error. The block
 * extractors serve both parsing and stripping, which keeps the two in step on where a block begins
 * and ends.
 */
#include "orvane/tools/tool_calls.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "orvane/envelope.h"

namespace pelto::orvane::tools {

using base::Json;

namespace {

constexpr std::string_view kOpenTag = "<tool_call>";
constexpr std::string_view kCloseTag = "</tool_call>";
// The tag, inline and bare JSON forms look for these names only, as their markup alone is too weak
// a sign of a call. The tool_call and native forms accept other names too. Calls are gathered name
// by name in this order, not by their place in the text.
constexpr std::string_view kKnownNames[] = {"calculator", "web_search", "web-search", "search"};

// Counts bytes, not characters, so the result can be added to an offset: one ideographic space
// (U+3000) gives 3. Callers use it to find their place in the untrimmed text.
size_t LeadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    char32_t c = base::DecodeRune(s, i, &len);
    if (!base::IsUnicodeSpace(c)) break;
    i += len;
  }
  return i;
}

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

// The object that starts after blanks at the front of `s`, when it is valid JSON: its
// text and the offset just past its "}".
struct FoundObject {
  std::string_view text;
  // Counted from the front of the text passed in, leading blanks included, not from the "{".
  size_t end;
};

// Quotes and escapes are tracked so that a brace inside a string does not count: in {"a":"}"} the
// first "}" is skipped and end is 9. Anything but a blank before the "{" gives nothing.
std::optional<FoundObject> ExtractJSONWithBraceCounting(std::string_view s) {
  size_t start = s.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || s[start] != '{') return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    // The character after a backslash is skipped whole, so \" does not end the string and the
    // second of two backslashes does not escape what follows.
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\' && in_string) {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && c == '{') {
      ++depth;
    } else if (!in_string && c == '}') {
      // The scan starts on a "{", so depth is at least 1 whenever an unquoted "}" is met; at 1
      // this brace closes the object.
      if (depth == 1) {
        std::string_view object = s.substr(start, i + 1 - start);
        // Balanced braces do not make it JSON; the parser has the last word, and no later end is
        // tried.
        if (!base::ParseJson(object)) return std::nullopt;
        return FoundObject{.text = object, .end = i + 1};
      }
      --depth;
    }
  }
  return std::nullopt;
}

// The end of the object that opens `s` (which begins with "{"), counting every brace,
// those inside strings too; npos when it is not closed.
size_t CountBracesToEnd(std::string_view s) {
  // Returns the index of the closing brace itself, where FoundObject.end is one past it, so
  // callers cut at end + 1. Braces in a string do no harm when they balance: {"a":"{b}"} still
  // ends at its last character.
  int depth = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// --- argument values as text ---

std::string NumberText(const Json& v) { return base::FormatFloat(v.get<double>()); }

// Numbers as the decoder of a generic value sees them: 64-bit floats.
Json FloatNumbers(const Json& v) {
  // Integers beyond 2^53 are rounded here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) return v.get<double>();
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(FloatNumbers(e));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = FloatNumbers(it.value());
    return out;
  }
  return v;
}

// The block form: nested values keep their JSON text.
std::string BlockValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return NumberText(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  // Sorted keys make the text independent of the order in which the model wrote them.
  return base::Dump(base::SortKeys(FloatNumbers(v)));
}

// The looser forms print values the way a generic value prints: "<nil>", "[a b]",
// "map[k:v]".
std::string PrintedValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return NumberText(v);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  std::string out;
  // Lists and objects recurse, so nested values print in the same style: {"b":"x","a":[true,"q"]}
  // gives map[a:[true q] b:x].
  if (v.is_array()) {
    out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      out += PrintedValueText(e);
    }
    return out + "]";
  }
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // A fixed order, so equal objects print alike.
  std::sort(keys.begin(), keys.end());
  out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ' ';
    out += keys[i] + ":" + PrintedValueText(v.at(keys[i]));
  }
  return out + "]";
}

// Every value goes out as a JSON string: a limit the model wrote as the number 5 reaches the tool
// as "5".
std::string ArgsToJSON(const std::map<std::string, std::string>& args) {
  Json j = Json::object();
  for (const auto& [k, v] : args) j[k] = v;  // std::map: sorted
  return base::Dump(j, {.escape_html = true});
}

// The id is made up here because none of the forms reads one from the text; parsing the same text
// twice therefore gives calls with different ids.
ToolCall MakeCall(std::string name, const std::map<std::string, std::string>& args) {
  return ToolCall{.id = base::NewUuid(), .name = std::move(name), .input = ArgsToJSON(args)};
}

// The caller picks the style of the values: BlockValueText for the tool_call and native forms,
// PrintedValueText for the inline and bare JSON forms.
template <typename ToText>
std::map<std::string, std::string> ConvertArgs(const std::map<std::string, Json>& values, ToText to_text) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values) out[k] = to_text(v);
  return out;
}

bool IsKnownName(std::string_view name) {
  return std::find(std::begin(kKnownNames), std::end(kKnownNames), name) != std::end(kKnownNames);
}

// --- the records the forms decode into (keys matched as the JSON layer does) ---

struct BlockCall {
  std::string name;
  std::map<std::string, Json> arguments;
};
PELTO_JSON(BlockCall, PELTO_FIELD(name, "name"), PELTO_FIELD(arguments, "arguments"))

struct TextArgsCall {
  // Takes arguments as strings where BlockCall takes any JSON; a value that does not decode as a
  // string makes DecodeAs give nothing.
  std::string name;
  std::map<std::string, std::string> arguments;
};
PELTO_JSON(TextArgsCall, PELTO_FIELD(name, "name"), PELTO_FIELD(arguments, "arguments"))

struct BareCall {
  // The optionals tell an absent field from an empty one, which decides below whether "arguments"
  // is looked at.
  std::string name;
  std::optional<std::map<std::string, Json>> parameters;
  std::optional<std::map<std::string, Json>> arguments;
};
PELTO_JSON(BareCall, PELTO_FIELD(name, "name"), PELTO_FIELD(parameters, "parameters"),
           PELTO_FIELD(arguments, "arguments"))

template <typename T>
std::optional<T> DecodeAs(std::string_view text) {
  auto j = base::ParseJson(text);
  // Valid JSON of another kind, such as a list or null, is refused before it can be decoded into
  // an empty record.
  if (!j || !j->is_object()) return std::nullopt;
  auto v = base::FromJson<T>(*j);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// --- the four forms ---

std::vector<ToolCall> ParseToolCallFormat(std::string_view text) {
  std::vector<ToolCall> calls;
  for (const ToolCallBlock& block : ExtractToolCallBlocks(text)) {
    auto call = DecodeAs<BlockCall>(block.json_content);
    // One bad block does not spoil the others. A call without arguments is kept here, while the
    // tag, inline and bare JSON forms need at least one unless the tag's content names its tool.
    if (!call || call->name.empty()) continue;
    calls.push_back(MakeCall(std::move(call->name), ConvertArgs(call->arguments, BlockValueText)));
  }
  return calls;
}

// Attributes of an opening tag such as `<search query="a b" limit=5 lang='en'>`.
std::map<std::string, std::string> ParseTagAttributes(std::string_view tag, std::string_view name) {
  // Reads key=value pairs from left to right. The example above gives query = a b, limit = 5 and
  // lang = en. On a malformed pair the loop stops and keeps what it has read so far; a repeated
  // key takes its last value.
  std::map<std::string, std::string> attrs;
  std::string tag_start = "<" + std::string(name);
  if (tag.starts_with(tag_start)) tag.remove_prefix(tag_start.size());
  if (tag.ends_with('>')) tag.remove_suffix(1);
  std::string_view rest = Trim(tag);
  while (true) {
    rest = Trim(rest);
    size_t eq = rest.find('=');
    if (rest.empty() || eq == std::string_view::npos) break;
    std::string key(Trim(rest.substr(0, eq)));
    std::string_view value = Trim(rest.substr(eq + 1));
    if (value.empty()) break;
    // The value runs to the next quote of the same kind, so it may hold blanks, "=" and the other
    // kind of quote.
    if (value[0] == '"' || value[0] == '\'') {
      size_t close = value.find(value[0], 1);
      if (close == std::string_view::npos) break;
      attrs[key] = std::string(value.substr(1, close - 1));
      rest = value.substr(close + 1);
      continue;
    }
    // An unquoted value ends at the first space, or at the end of the tag when none follows.
    size_t space = value.find(' ');
    if (space == std::string_view::npos) {
      attrs[key] = std::string(value);
      break;
    }
    attrs[key] = std::string(value.substr(0, space));
    rest = value.substr(space);
  }
  return attrs;
}

std::vector<ToolCall> ParseXMLToolFormat(std::string_view text) {
  // Arguments come from one of three places: a JSON call written between the tags, the attributes
  // of the opening tag, or the content between the tags. A tag that is never closed ends the
  // search for its name.
  std::vector<ToolCall> calls;
  for (std::string_view name : kKnownNames) {
    const std::string tag_start = "<" + std::string(name);
    const std::string close_tag = "</" + std::string(name) + ">";
    size_t pos = 0;
    while (true) {
      size_t start = text.find(tag_start, pos);
      if (start == std::string_view::npos) break;
      size_t gt = text.find('>', start);
      if (gt == std::string_view::npos) break;
      size_t close = text.find(close_tag, gt + 1);
      if (close == std::string_view::npos) break;
      std::string_view content = Trim(text.substr(gt + 1, close - gt - 1));
      // Set before the branches below, so each way through the loop continues behind this closing
      // tag.
      pos = close + close_tag.size();

      // A full call inside the tag beats the tag: its own name is used, even one outside
      // kKnownNames, and the attributes are ignored.
      if (auto named = DecodeAs<TextArgsCall>(content); named && !named->name.empty()) {
        calls.push_back(MakeCall(std::move(named->name), named->arguments));
        continue;
      }
      auto args = ParseTagAttributes(text.substr(start, gt + 1 - start), name);
      const bool had_attributes = !args.empty();
      if (content.starts_with('{')) {
        if (auto values = DecodeAs<std::map<std::string, std::string>>(content)) {
          // try_emplace leaves existing keys alone, so an attribute limit=5 wins over "limit":"9"
          // in the content.
          for (auto& [k, v] : *values) args.try_emplace(k, std::move(v));
        }
      } else if (!content.empty() && !had_attributes) {
        // Plain content becomes the tool's main argument: 2+2 between calculator tags is the
        // expression, and for the search names the text is the query. With attributes present,
        // plain content is not used.
        args[name == "calculator" ? "expression" : "query"] = std::string(content);
      }
      if (!args.empty()) calls.push_back(MakeCall(std::string(name), args));
    }
  }
  return calls;
}

std::vector<ToolCall> ParseInlineJSONToolFormat(std::string_view text) {
  // Reads a known tag name followed at once, or after blanks, by a JSON object; no closing tag is
  // needed. A ">" straight after the name rules the match out.
  std::vector<ToolCall> calls;
  for (std::string_view name : kKnownNames) {
    const std::string tag_start = "<" + std::string(name);
    size_t pos = 0;
    while (true) {
      size_t start = text.find(tag_start, pos);
      if (start == std::string_view::npos) break;
      size_t behind = start + tag_start.size();
      std::string_view rest = text.substr(behind);
      // Measured before the trim, which would lose how far the object lies behind the name; the
      // new position below needs it.
      size_t lead = LeadingSpace(rest);
      rest = Trim(rest);
      size_t end = rest.starts_with('{') ? CountBracesToEnd(rest) : std::string_view::npos;
      if (end == std::string_view::npos) {
        // No closed object here, so the search resumes one character on and can find the next tag
        // of this name.
        pos = start + 1;
        continue;
      }
      if (auto values = DecodeAs<std::map<std::string, Json>>(rest.substr(0, end + 1)); values && !values->empty()) {
        calls.push_back(MakeCall(std::string(name), ConvertArgs(*values, PrintedValueText)));
      }
      // Turns the offset in the trimmed view back into one in text. For a "<search" at 0, one
      // blank and {"query":"x"}, that is 7 + 1 + 12 + 1 = 21, just behind the object. The position
      // moves on even when the object gave no call.
      pos = behind + lead + end + 1;
    }
  }
  return calls;
}

std::vector<ToolCall> ParsePureJSONToolFormat(std::string_view text) {
  // The object must open the text; what follows its closing brace is ignored.
  std::string_view body = Trim(text);
  if (!body.starts_with('{')) return {};
  size_t end = CountBracesToEnd(body);
  if (end == std::string_view::npos) return {};
  auto call = DecodeAs<BareCall>(body.substr(0, end + 1));
  // Without a tag the name is the only sign of a call, so a JSON answer that names no known tool
  // stays ordinary text.
  if (!call || !IsKnownName(call->name)) return {};
  // "parameters" wins whenever it is present, even if empty. The last branch is a temporary, so
  // the whole expression yields a copy whose life the reference extends, and moving the name out
  // of call below does not touch it.
  const auto& values = call->parameters ? *call->parameters : call->arguments ? *call->arguments
                                                                               : std::map<std::string, Json>{};
  if (values.empty()) return {};
  return {MakeCall(std::move(call->name), ConvertArgs(values, PrintedValueText))};
}


// --- the native form of models that write "<start_function_call>call:name{...}" ---
//
// Their argument syntax is not JSON: keys are bare, strings sit between two "<escape>"
// marks (which is how a value may hold ",", "}" or a quote), and other values (numbers,
// true, false, null) are bare words. Nested objects and lists use the same syntax.

constexpr std::string_view kNativeOpen = "<start_function_call>";
// Both marks are needed for a block; text after an opening mark that is never closed is left
// alone.
constexpr std::string_view kNativeClose = "<end_function_call>";
constexpr std::string_view kEscape = "<escape>";

// A recursive-descent reader over one string view, which must outlive it. The read methods advance
// the shared position pos_, and an empty result ends the whole read, so a failed method need not
// put pos_ back.
class NativeArgsReader {
 public:
  explicit NativeArgsReader(std::string_view s) : s_(s) {}

  // The object at the front; nothing unless the whole text is that one object.
  std::optional<Json> ReadWholeObject() {
    auto v = ReadObject(0);
    SkipSpace();
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bounds the recursion, as the nesting is up to the model: the outer object is depth 0, depth 64
  // is still read, and 65 fails the whole call.
  static constexpr int kMaxDepth = 64;

  void SkipSpace() { pos_ += LeadingSpace(s_.substr(pos_)); }
  // Blanks are skipped even when the character does not match; the position moves past the
  // character only on a match.
  bool Eat(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  std::optional<Json> ReadObject(int depth) {
    if (depth > kMaxDepth || !Eat('{')) return std::nullopt;
    Json out = Json::object();
    if (Eat('}')) return out;
    for (;;) {
      SkipSpace();
      size_t colon = s_.find(':', pos_);
      if (colon == std::string_view::npos) return std::nullopt;
      std::string key(Trim(s_.substr(pos_, colon - pos_)));
      // A structural character in the key means that the colon found belongs to a later entry: in
      // {a,b:1} the key would be "a,b", and the object is refused.
      if (key.empty() || key.find_first_of("{}[],") != std::string::npos) return std::nullopt;
      // Keys should be bare, but a quoted one is accepted and loses its quotes.
      if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
        key = key.substr(1, key.size() - 2);
      }
      pos_ = colon + 1;
      auto value = ReadValue(depth);
      if (!value) return std::nullopt;
      out[key] = std::move(*value);
      // A comma must be followed by another entry, so {a:1,} fails on the next round. A repeated
      // key keeps its last value.
      if (Eat(',')) continue;
      if (Eat('}')) return out;
      return std::nullopt;
    }
  }

  // Same pattern as ReadObject, without keys; [1,] fails because ReadValue finds no word before
  // the "]".
  std::optional<Json> ReadList(int depth) {
    if (depth > kMaxDepth || !Eat('[')) return std::nullopt;
    Json out = Json::array();
    if (Eat(']')) return out;
    for (;;) {
      auto value = ReadValue(depth);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value));
      if (Eat(',')) continue;
      if (Eat(']')) return out;
      return std::nullopt;
    }
  }

  std::optional<Json> ReadValue(int depth) {
    SkipSpace();
    // Tested first, and the text up to the next mark is taken as it stands, so a comma or brace in
    // it is never seen as structure. Without a second mark the value is refused.
    if (s_.substr(pos_).starts_with(kEscape)) {
      size_t from = pos_ + kEscape.size();
      size_t end = s_.find(kEscape, from);
      if (end == std::string_view::npos) return std::nullopt;
      pos_ = end + kEscape.size();
      return Json(std::string(s_.substr(from, end - from)));
    }
    if (Peek('{')) return ReadObject(depth + 1);
    if (Peek('[')) return ReadList(depth + 1);
    // The bare word stops in front of the delimiter, which stays unread so that ReadObject or
    // ReadList can eat it. With no delimiter left, the enclosing object cannot be closed.
    size_t end = s_.find_first_of(",}]", pos_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view word = Trim(s_.substr(pos_, end - pos_));
    pos_ = end;
    if (word.empty()) return std::nullopt;
    // A bare word that reads as a JSON scalar (a number, true, false, null, a quoted
    // text) is that value; any other bare word is taken as the text it spells.
    if (auto scalar = base::ParseJson(word); scalar && !scalar->is_structured()) return *scalar;
    return Json(std::string(word));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// One call body "call:name{...}"; nothing when it does not read as one.
std::optional<ToolCall> ParseNativeCall(std::string_view body) {
  body = Trim(body);
  if (!body.starts_with("call:")) return std::nullopt;
  // 5 is the length of "call:".
  body.remove_prefix(5);
  size_t brace = body.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  std::string_view name = Trim(body.substr(0, brace));
  // Blanks or brackets in the name mean that the text before the brace is not a plain tool name,
  // and the body is refused.
  if (name.empty() || name.find_first_of(" \t\r\n<>{}") != std::string_view::npos) return std::nullopt;
  // Reads from the brace on and fails on trailing text, so a body with words behind its object is
  // no call.
  auto args = NativeArgsReader(body.substr(brace)).ReadWholeObject();
  if (!args) return std::nullopt;
  std::map<std::string, Json> values;
  for (auto it = args->begin(); it != args->end(); ++it) values[it.key()] = it.value();
  return MakeCall(std::string(name), ConvertArgs(values, BlockValueText));
}

// The body is a view into the searched text and is valid only as long as that text is.
struct NativeBlock {
  size_t start;
  size_t end;  // just past the closing mark
  std::string_view body;
};

// Looks at the marks alone and not at the body, so StripToolCallTags also removes a block that
// ParseNativeCall cannot read.
std::vector<NativeBlock> ExtractNativeBlocks(std::string_view text) {
  std::vector<NativeBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t open = text.find(kNativeOpen, pos);
    if (open == std::string_view::npos) break;
    size_t from = open + kNativeOpen.size();
    size_t close = text.find(kNativeClose, from);
    if (close == std::string_view::npos) break;
    blocks.push_back({.start = open, .end = close + kNativeClose.size(), .body = text.substr(from, close - from)});
    pos = close + kNativeClose.size();
  }
  return blocks;
}

std::vector<ToolCall> ParseNativeFunctionCallFormat(std::string_view text) {
  std::vector<ToolCall> calls;
  for (const NativeBlock& block : ExtractNativeBlocks(text)) {
    if (auto call = ParseNativeCall(block.body)) calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace

// A block counts only when valid JSON follows the opening tag and the closing tag comes next, with
// nothing but blanks between them. Other tagged text gives no block and so stays in the stripped
// text.
std::vector<ToolCallBlock> ExtractToolCallBlocks(std::string_view text) {
  std::vector<ToolCallBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t tag = text.find(kOpenTag, pos);
    if (tag == std::string_view::npos) break;
    size_t after = tag + kOpenTag.size();
    if (after >= text.size()) break;
    std::string_view rest = text.substr(after);
    if (auto object = ExtractJSONWithBraceCounting(rest)) {
      // Offsets in rest are moved back to text by adding after. With {} between the two tags and
      // no blanks, after is 11, close is 2 and the closing tag is 12 long, so the block ends at
      // 25.
      size_t close = object->end + LeadingSpace(rest.substr(object->end));
      if (rest.substr(close).starts_with(kCloseTag)) {
        size_t end = after + close + kCloseTag.size();
        blocks.push_back({.start_index = tag, .end_index = end, .json_content = std::string(object->text)});
        pos = end;
        continue;
      }
    }
    // Moves on by one character, not past the failed text, so an opening tag inside it is still
    // tried.
    pos = tag + 1;
  }
  return blocks;
}

std::string ExtractTextBeforeToolCalls(std::string_view text, const std::vector<ToolCallBlock>& blocks) {
  // Without blocks the whole text counts as being before them. Otherwise the first block is taken
  // as the earliest, which is the order ExtractToolCallBlocks gives.
  if (blocks.empty()) return std::string(Trim(text));
  return std::string(Trim(text.substr(0, std::min(blocks.front().start_index, text.size()))));
}

std::string StripToolCallTags(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (const ToolCallBlock& b : ExtractToolCallBlocks(text)) spans.emplace_back(b.start_index, b.end_index);
  for (const NativeBlock& b : ExtractNativeBlocks(text)) spans.emplace_back(b.start, b.end);
  // Text without any block is returned untouched, neither trimmed nor folded.
  if (spans.empty()) return std::string(text);
  // The two lists were collected one after the other; the loop below needs them in text order.
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t pos = 0;
  for (const auto& [start, end] : spans) {
    // For spans 10 to 50 and 20 to 30, pos is 50 after the first, so the second is skipped; taking
    // it would make start - pos wrap around.
    if (start < pos) continue;  // one form written inside the other
    out.append(text.substr(pos, start - pos));
    pos = end;
  }
  out.append(text.substr(pos));
  // Folding pairs in one pass leaves no two spaces in a row.
  std::string folded;
  folded.reserve(out.size());
  for (char c : out) {
    // Cutting a call out of "a CALL b" leaves two blanks side by side, and one is dropped. Line
    // breaks are kept, and the folding covers the whole text.
    if (c == ' ' && !folded.empty() && folded.back() == ' ') continue;
    folded += c;
  }
  return std::string(Trim(folded));
}

// The order matters: forms with explicit marks come before the looser ones, which could misread
// them. Forms are not mixed, so one readable tool_call block means that native calls in the same
// text are not returned.
std::vector<ToolCall> ParseToolCalls(std::string_view text) {
  for (auto* format : {ParseToolCallFormat, ParseNativeFunctionCallFormat, ParseXMLToolFormat, ParseInlineJSONToolFormat, ParsePureJSONToolFormat}) {
    std::vector<ToolCall> calls = format(text);
    if (!calls.empty()) return calls;
  }
  return {};
}

std::string FormatToolsJSON(const std::vector<std::map<std::string, Json>>& tools) {
  if (tools.empty()) return "";
  Json list = Json::array();
  for (const auto& tool : tools) {
    Json object = Json::object();
    for (const auto& [k, v] : tool) object[k] = v;
    // Sorted so that the same tools give the same prompt text whatever order their nested keys
    // were built in.
    list.push_back(base::SortKeys(object));
  }
  return base::Dump(list, {.escape_html = true, .indent = 2});
}

std::string BuildSystemPrompt(std::string_view system_prompt, std::string_view tools_json) {
  // With no tools to list, the prompt goes out as it came, and the model is not told to call any.
  if (tools_json.empty()) return std::string(system_prompt);
  std::string out(system_prompt);
  out += "\n\n# Available Tools\n\nYou have access to the following tools:\n\n";
  out += tools_json;
  // The form taught here is the one ParseToolCalls tries first, and its keys must stay those of
  // BlockCall, "name" and "arguments". A number sent in spite of rule 3 is still accepted and
  // turned into text by BlockValueText.
  out += R"(

# Tool Usage Instructions

IMPORTANT: When you need to use a tool, you MUST use EXACTLY this format:

<tool_call>
{"name": "TOOL_NAME", "arguments": {"param1": "value1", "param2": "value2"}}
</tool_call>

Example for web_search:
<tool_call>
{"name": "web_search", "arguments": {"query": "latest AI news", "max_results": "5"}}
</tool_call>

Example for calculator:
<tool_call>
{"name": "calculator", "arguments": {"expression": "2 + 2 * 3"}}
</tool_call>

Rules:
1. ALWAYS use <tool_call> tags - other formats will NOT work
2. Use "arguments" (not "parameters") for the parameter object
3. All argument values must be strings (e.g., "5" not 5)
4. Wait for tool results before providing your final answer
5. After receiving results, synthesize them into a helpful response)";
  return out;
}

}  // namespace pelto::orvane::tools
