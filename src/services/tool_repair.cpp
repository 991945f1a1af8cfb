/*
 * Turns a tool call that failed validation into one that can be tried again. RepairToolCall looks
 * for known phrases in the validation error's text and picks a strategy by them: repairing the
 * JSON, matching the tool name or filling required fields. When none of these returns a call, a
 * last pass repairs the JSON and then fills fields. FillMissingFields takes a value from recent
 * user messages if InferFieldValue finds one, and otherwise from the parameter's schema through
 * DefaultForType. The functions share no state and work on a copy of the failed call.
 */
#include "services/internal/tool_repair.h"

#include <algorithm>

#include "base/text.h"
#include "logger/logger.h"
#include "orvane/schema/schema.h"

namespace pelto::services {
namespace {

using orvane::AgentTool;
using orvane::ToolCallContent;
using Tools = std::vector<std::shared_ptr<AgentTool>>;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Lets "web-search", "web_search" and "websearch" compare equal.
std::string WithoutSeparators(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_' && c != '-') out.push_back(c);
  }
  return out;
}

// A value as the log lines print it: texts bare, lists in brackets, objects as maps.
std::string ValueText(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "<nil>";
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::number_float:
      return base::FormatFloat(v.get<double>());
    case base::Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += ValueText(v[i]);
      }
      return out + "]";
    }
    case base::Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // Sorted keys give equal objects the same log line: {"b":[1,2],"a":true} prints as
      // map[a:true b:[1 2]].
      const base::Json sorted = base::SortKeys(v);
      for (const auto& [k, e] : sorted.items()) {
        if (!first) out += ' ';
        out.append(k).append(":").append(ValueText(e));
        first = false;
      }
      return out + "]";
    }
    default:
      return base::Dump(v);
  }
}

// Decodes `text` as an object; null counts as an empty one.
base::Result<base::Json> DecodeObject(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Fail(parsed.error());
  if (parsed->is_null()) return base::Json::object();
  // A list or a bare string is valid JSON but has no named fields to fill, so it is refused.
  if (!parsed->is_object()) return base::Fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object");
  return *std::move(parsed);
}

// The run of `text` from `start` up to the first byte of `stops`, or the end.
std::string_view RunUntil(std::string_view text, std::size_t start, std::string_view stops) {
  std::size_t end = text.find_first_of(stops, start);
  return text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
}

constexpr std::string_view kUrlStops{"\t\n\r \"')>]"};
constexpr std::string_view kPathStops{"\t\n\r \"'"};

}  // namespace

// Empty text becomes "{}", and cut-off text keeps what the partial parser could read: {"query":
// "cats becomes {"query":"cats"}. The result need not be an object, so callers that need one must
// check.
base::Result<std::string> RepairJson(std::string_view text) {
  if (text.empty()) return std::string("{}");
  orvane::schema::PartialResult parsed = orvane::schema::ParsePartialJSON(text);
  if (parsed.state == orvane::schema::ParseState::kFailed) {
    return base::Fail(base::Errorf("json repair failed: {}", parsed.error.value_or(base::Error("unparsable input"))));
  }
  return base::Dump(base::SortKeys(parsed.value));
}

// Counts edits in bytes with a single row: after round i, row[j] is the distance from the first i
// bytes of `a` to the first j bytes of `b`.
std::size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's value for j - 1, which the inner loop overwrites before it is
    // needed.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three candidates drop a byte of `a`, insert a byte of `b`, or replace one, which costs
      // nothing if the bytes are equal.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Goes from strict to loose in separate passes, so an exact match late in the list beats a partial
// one early in it. Returns the name as declared, or an empty string if nothing is close enough.
std::string FuzzyMatchTool(std::string_view name, const Tools& tools) {
  const std::string want = base::ToLower(name);
  std::vector<std::pair<std::string, std::string>> names;  // lower-cased, declared
  for (const auto& t : tools) {
    std::string declared = t->Info().name;
    // The string is moved inside emplace_back, after ToLower has made its copy, so the order of
    // the arguments does not matter.
    names.emplace_back(base::ToLower(declared), std::move(declared));
  }
  for (const auto& [lower, declared] : names) {
    if (lower == want) return declared;
  }
  const std::string bare = WithoutSeparators(want);
  for (const auto& [lower, declared] : names) {
    // Either name may contain the other. An empty `want` is part of every name and so picks the
    // first tool.
    if (Contains(lower, want) || Contains(want, lower) || WithoutSeparators(lower) == bare) return declared;
  }
  // A third of the name's length in bytes, but at least 2: a 9-byte name may be 3 edits off, a
  // 4-byte name 2.
  const std::size_t limit = std::max<std::size_t>(2, want.size() / 3);
  const std::string* best = nullptr;
  // Starting one above the limit lets the single "<" below enforce the limit and keep the earliest
  // of equally close names.
  std::size_t best_distance = limit + 1;
  for (const auto& [lower, declared] : names) {
    std::size_t d = LevenshteinDistance(want, lower);
    if (d < best_distance) {
      best_distance = d;
      best = &declared;
    }
  }
  return best ? *best : std::string();
}

// Searches the whole text for https before it tries http, so a later https address wins over an
// earlier http one.
std::string ExtractUrl(std::string_view text) {
  for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
    std::size_t at = text.find(prefix);
    if (at == std::string_view::npos) continue;
    std::string_view run = RunUntil(text, at, kUrlStops);
    // A prefix with nothing after it is no address, and the search goes on to the next prefix.
    if (run.size() > prefix.size()) return std::string(run);
  }
  return {};
}

// Tries the first slash, then a drive such as "D:\". The run starts at the slash itself, so
// "either/or" gives "/or".
std::string ExtractPath(std::string_view text) {
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view run = RunUntil(text, slash, kPathStops);
    if (run.size() > 1) return std::string(run);
  }
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] < 'A' || text[i] > 'Z' || text[i + 1] != ':' || text[i + 2] != '\\') continue;
    std::string_view run = RunUntil(text, i, kPathStops);
    // "C:\" alone is 3 bytes and names nothing below the drive, so the scan moves on to a later
    // drive.
    if (run.size() > 3) return std::string(run);
  }
  return {};
}

// Guesses by parameter name alone, and gives nothing for names outside the three groups. Newer
// messages are asked first.
std::optional<base::Json> InferFieldValue(std::string_view name, const std::vector<orvane::Message>& messages) {
  const std::string param = base::ToLower(name);
  const bool query = param == "query" || param == "search" || param == "q";
  const bool url = param == "url" || param == "link";
  const bool path = param == "path" || param == "file" || param == "filepath";
  if (!query && !url && !path) return std::nullopt;
  // The window counts messages of all roles: with 8 messages, indexes 7 down to 3 are read, even
  // if few are the user's.
  const std::size_t first = messages.size() > 5 ? messages.size() - 5 : 0;
  // The decrement sits in the condition, so the unsigned index can reach 0 without wrapping inside
  // the body.
  for (std::size_t i = messages.size(); i-- > first;) {
    if (messages[i].role != orvane::kRoleUser) continue;
    for (const auto& part : messages[i].content) {
      const auto* text = std::get_if<orvane::TextPart>(&part);
      if (text == nullptr) continue;
      // A query takes the whole text. Text of 500 bytes or more is passed over and the search goes
      // on.
      if (query && !text->text.empty() && text->text.size() < 500) return base::Json(text->text);
      if (url) {
        if (std::string u = ExtractUrl(text->text); !u.empty()) return base::Json(u);
      }
      if (path) {
        if (std::string p = ExtractPath(text->text); !p.empty()) return base::Json(p);
      }
    }
  }
  return std::nullopt;
}

// Gives no value unless "type" is a single string known below; a list such as ["string","null"]
// yields none.
std::optional<base::Json> DefaultForType(const base::Json& schema) {
  if (!schema.is_object()) return std::nullopt;
  const auto type = schema.find("type");
  if (type == schema.end() || !type->is_string()) return std::nullopt;
  const std::string& t = type->get_ref<const std::string&>();
  const auto member = [&](const char* key) -> std::optional<base::Json> {
    auto it = schema.find(key);
    if (it == schema.end()) return std::nullopt;
    return *it;
  };
  if (t == "string") {
    // The first enum entry wins even over a declared default.
    if (auto e = member("enum"); e && e->is_array() && !e->empty()) return (*e)[0];
    return member("default").value_or(base::Json(""));
  }
  if (t == "number" || t == "integer") {
    if (auto d = member("default")) return d;
    // Without a default the minimum is used, so {"type":"integer","minimum":1} gives 1 rather than
    // 0.
    return member("minimum").value_or(base::Json(0));
  }
  if (t == "boolean") return member("default").value_or(base::Json(false));
  if (t == "array") return base::Json::array();
  if (t == "object") return base::Json::object();
  return std::nullopt;
}

// Needs the exact tool name, and returns the input as JSON text with sorted keys. A required field
// for which no value is found stays missing, and the call still succeeds.
base::Result<std::string> FillMissingFields(const Tools& tools, const std::vector<orvane::Message>& messages,
                                            const ToolCallContent& call) {
  auto tool = std::find_if(tools.begin(), tools.end(), [&](const auto& t) { return t->Info().name == call.tool_name; });
  if (tool == tools.end()) return base::Fail("tool not found: " + call.tool_name);
  const orvane::ToolInfo info = (*tool)->Info();

  // The input is parsed as it stands first, and repaired only if that gives no object. A valid
  // list fails again after the repair.
  auto object = DecodeObject(call.input);
  if (!object) {
    auto repaired = RepairJson(call.input);
    if (!repaired) return base::Fail(base::Errorf("cannot parse input: {}", object.error()));
    auto again = DecodeObject(*repaired);
    if (!again) return base::Fail(base::Errorf("cannot parse repaired input: {}", again.error()));
    object = std::move(again);
  }
  for (const std::string& name : info.required.value_or(std::vector<std::string>{})) {
    // A field that is present keeps its value, even null.
    if (object->contains(name)) continue;
    if (auto inferred = InferFieldValue(name, messages)) {
      logger::Printf("🔧 [REPAIR] Inferred value for {}: {}", name, ValueText(*inferred));
      (*object)[name] = *std::move(inferred);
      continue;
    }
    auto schema = info.parameters.find(name);
    if (schema == info.parameters.end() || !schema->second.is_object()) continue;
    if (auto fallback = DefaultForType(schema->second)) {
      logger::Printf("🔧 [REPAIR] Using default for {}: {}", name, ValueText(*fallback));
      (*object)[name] = *std::move(fallback);
    }
  }
  return base::Dump(base::SortKeys(*object));
}

base::Result<ToolCallContent> RepairToolCall(const base::Ctx&, const orvane::ToolCallRepairOptions& options) {
  const ToolCallContent& failed = options.original_tool_call;
  const std::string& error = options.validation_error.message();
  logger::Printf("🔧 [REPAIR] Attempting to repair tool call: {} (error: {})", failed.tool_name, error);
  ToolCallContent result = failed;

  // The strategies depend on the wording of the validation error, so changing those messages
  // changes which one runs.
  if (Contains(error, "invalid JSON") || Contains(error, "unexpected")) {
    if (auto repaired = RepairJson(failed.input); !repaired) {
      logger::Printf("🔧 [REPAIR] JSON repair failed: {}", repaired.error());
    } else {
      logger::Printf("🔧 [REPAIR] JSON repaired successfully");
      result.input = *repaired;
      // A repaired value that is no object falls through to the later strategies.
      if (auto value = base::ParseJson(result.input); value && value->is_object()) return result;
    }
  }

  if (Contains(error, "tool not found")) {
    if (std::string match = FuzzyMatchTool(failed.tool_name, options.available_tools); !match.empty()) {
      logger::Printf("🔧 [REPAIR] Tool name corrected: {} -> {}", failed.tool_name, match);
      result.tool_name = match;
      return result;
    }
  }

  if (Contains(error, "missing required parameter")) {
    if (auto filled = FillMissingFields(options.available_tools, options.messages, failed); filled) {
      logger::Printf("🔧 [REPAIR] Missing fields filled");
      result.input = *filled;
      return result;
    } else {
      logger::Printf("🔧 [REPAIR] Could not fill missing fields: {}", filled.error());
    }
  }

  auto repaired = RepairJson(failed.input);
  if (!repaired) {
    logger::Printf("🔧 [REPAIR] All repair strategies failed");
    return base::Fail(base::Errorf("unable to repair tool call: {}", options.validation_error));
  }
  result.input = *repaired;
  // Failing to fill is no error here: the call is returned with its repaired JSON, even if its
  // tool is unknown.
  if (auto filled = FillMissingFields(options.available_tools, options.messages, result)) {
    result.input = *filled;
    logger::Printf("🔧 [REPAIR] Combined repair successful");
  }
  return result;
}

// Adapts RepairToolCall to the agent's callback type. On success the optional holds a call, and a
// failure is passed on as an error.
orvane::RepairToolCallFunction ToolCallRepairFunction() {
  return [](const base::Ctx& ctx, const orvane::ToolCallRepairOptions& options)
             -> base::Result<std::optional<ToolCallContent>> {
    auto repaired = RepairToolCall(ctx, options);
    if (!repaired) return base::Fail(repaired.error());
    return std::optional<ToolCallContent>(*std::move(repaired));
  };
}

}  // namespace pelto::services
