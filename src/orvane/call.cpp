/*
 * Turns requests, answers and streamed pieces into JSON and back, reads items out of an answer's
 * content, and formats and adds token counts. Text output goes from a Marshal function through the
 * matching Encode function to ToText; text input is parsed first and then handed to the matching
 * Decode function. Nested messages, tools, content and provider data go through their own encoders
 * and decoders, and the first failure ends the whole conversion, so no half-filled value is
 * returned. The functions share no mutable state of their own.
 */
#include "orvane/call.h"

#include <fmt/format.h>

#include "orvane/envelope.h"

namespace pelto::orvane {

using base::Errorf;
using base::Fail;
using base::ReadMember;
using base::Result;
using namespace envelope_detail;

// The doubled braces are fmt's escape for literal ones, so the counts 1 to 6 in field order print
// as "Usage{Input: 1, Output: 2, Total: 3, Reasoning: 4, CacheCreation: 5, CacheRead: 6}".
std::string Usage::String() const {
  return fmt::format("Usage{{Input: {}, Output: {}, Total: {}, Reasoning: {}, CacheCreation: {}, CacheRead: {}}}",
                     input_tokens, output_tokens, total_tokens, reasoning_tokens, cache_creation_tokens,
                     cache_read_tokens);
}

// The total is the sum of the two totals, not recomputed from input and output: totals 3 and 10
// give 13 whatever the other counts are. A count added to Usage must be added here too, or the sum
// silently leaves it at zero.
Usage AddUsage(const Usage& a, const Usage& b) {
  return Usage{.input_tokens = a.input_tokens + b.input_tokens,
               .output_tokens = a.output_tokens + b.output_tokens,
               .total_tokens = a.total_tokens + b.total_tokens,
               .reasoning_tokens = a.reasoning_tokens + b.reasoning_tokens,
               .cache_creation_tokens = a.cache_creation_tokens + b.cache_creation_tokens,
               .cache_read_tokens = a.cache_read_tokens + b.cache_read_tokens};
}

namespace {
// AsContentType gives null for an item of another kind, which is how those are skipped. The
// matches are copied, so the result stays valid after the content is gone, and it is empty when
// nothing matches.
template <typename K>
std::vector<K> AllOf(const ResponseContent& c) {
  std::vector<K> out;
  for (const auto& item : c)
    if (const auto* k = AsContentType<K>(item)) out.push_back(*k);
  return out;
}
}  // namespace

// Returns at the first text item even if its text is empty, so "" can mean either an empty item or
// no text item.
std::string Text(const ResponseContent& c) {
  for (const auto& item : c)
    if (const auto* t = AsContentType<TextContent>(item)) return t->text;
  return "";
}
std::vector<ReasoningContent> Reasoning(const ResponseContent& c) { return AllOf<ReasoningContent>(c); }
// Items of other kinds between two reasoning items leave no trace: reasoning "a", a text item,
// then reasoning "b" gives "ab".
std::string ReasoningText(const ResponseContent& c) {
  std::string out;
  for (const auto& item : c)
    if (const auto* r = AsContentType<ReasoningContent>(item)) out += r->text;
  return out;
}
std::vector<FileContent> Files(const ResponseContent& c) { return AllOf<FileContent>(c); }
std::vector<SourceContent> Sources(const ResponseContent& c) { return AllOf<SourceContent>(c); }
std::vector<ToolCallContent> ToolCalls(const ResponseContent& c) { return AllOf<ToolCallContent>(c); }
std::vector<ToolResultContent> ToolResults(const ResponseContent& c) { return AllOf<ToolResultContent>(c); }

// --- JSON ---

namespace {

// An empty map is written as null, not as {}. The tests compare exact text, so this choice is part
// of the JSON form.
Result<Json> ProviderMapOrNull(const ProviderOptions& m) {
  if (m.empty()) return Json();
  return EncodeProviderDataMap(m);
}

// An unset value becomes null while a set zero stays a number, so a temperature of 0 is not
// confused with no temperature.
template <typename T>
Json OptionalNumber(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// No warnings is written as null rather than []. One warning that fails to encode fails the whole
// list.
Result<Json> WarningsOrNull(const std::vector<CallWarning>& ws) {
  if (ws.empty()) return Json();
  Json arr = Json::array();
  for (const auto& w : ws) {
    PELTO_ASSIGN_OR_RETURN(Json j, EncodeCallWarning(w));
    arr.push_back(std::move(j));
  }
  return arr;
}

// The reading side of WarningsOrNull: a missing key, null and [] all give an empty list, and a
// value of another type is an error. A null element inside the array still counts, as a default
// warning, because DecodeCallWarning accepts null.
Result<std::vector<CallWarning>> WarningsMember(const Json& j) {
  std::vector<CallWarning> out;
  const Json* v = base::FindMember(j, "warnings");
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(base::JsonTypeError(*v, "warnings", "array"));
  for (const auto& w : *v) {
    PELTO_ASSIGN_OR_RETURN(auto warning, DecodeCallWarning(w));
    out.push_back(std::move(warning));
  }
  return out;
}

}  // namespace

// The five keys are written even when their values are empty; a warning about no particular tool
// has "tool": null.
Result<Json> EncodeCallWarning(const CallWarning& w) {
  Json j = Json::object();
  j["type"] = w.type;
  j["setting"] = w.setting;
  if (w.tool) {
    PELTO_ASSIGN_OR_RETURN(j["tool"], EncodeTool(*w.tool));
  } else {
    j["tool"] = nullptr;
  }
  j["details"] = w.details;
  j["message"] = w.message;
  return j;
}

// A null value reads as a default warning; anything else that is not an object is a type error.
Result<CallWarning> DecodeCallWarning(const Json& j) {
  CallWarning w;
  if (j.is_null()) return w;
  if (!j.is_object()) return Fail(base::JsonTypeError(j, "", "object"));
  PELTO_ASSIGN_OR_RETURN(w.type, ReadMember<std::string>(j, "type"));
  PELTO_ASSIGN_OR_RETURN(w.setting, ReadMember<std::string>(j, "setting"));
  // Missing and null both leave the tool unset, which matches the null that EncodeCallWarning
  // writes. A tool that is present must decode, or the warning fails.
  if (const Json* t = base::FindMember(j, "tool"); t != nullptr && !t->is_null()) {
    PELTO_ASSIGN_OR_RETURN(auto tool, DecodeTool(*t));
    w.tool = std::move(tool);
  }
  PELTO_ASSIGN_OR_RETURN(w.details, ReadMember<std::string>(j, "details"));
  PELTO_ASSIGN_OR_RETURN(w.message, ReadMember<std::string>(j, "message"));
  return w;
}

// Writes a key for each field, with null standing for unset. Members appear in the text in the
// order they are assigned here, and the tests compare that text exactly, so moving an assignment
// changes the output.
Result<Json> EncodeCall(const Call& c) {
  Json j = Json::object();
  Json prompt = Json::array();
  for (const auto& m : c.prompt) {
    PELTO_ASSIGN_OR_RETURN(Json mj, EncodeMessage(m));
    prompt.push_back(std::move(mj));
  }
  // An empty prompt is written as [], unlike the tools below, whose empty list becomes null.
  j["prompt"] = std::move(prompt);
  j["max_output_tokens"] = OptionalNumber(c.max_output_tokens);
  j["temperature"] = OptionalNumber(c.temperature);
  j["top_p"] = OptionalNumber(c.top_p);
  j["top_k"] = OptionalNumber(c.top_k);
  j["presence_penalty"] = OptionalNumber(c.presence_penalty);
  j["frequency_penalty"] = OptionalNumber(c.frequency_penalty);
  if (c.tools.empty()) {
    j["tools"] = nullptr;
  } else {
    Json tools = Json::array();
    for (const auto& t : c.tools) {
      PELTO_ASSIGN_OR_RETURN(Json tj, EncodeTool(t));
      tools.push_back(std::move(tj));
    }
    j["tools"] = std::move(tools);
  }
  // Only an unset choice becomes null; one that is set but empty is written as "" and reads back
  // as set.
  j["tool_choice"] = c.tool_choice ? Json(*c.tool_choice) : Json();
  PELTO_ASSIGN_OR_RETURN(j["provider_options"], ProviderMapOrNull(c.provider_options));
  return j;
}

// A null document and an empty object both give a default Call, because missing members keep their
// defaults. Keys that are not looked up here are ignored.
Result<Call> DecodeCall(const Json& j) {
  Call c;
  if (j.is_null()) return c;
  if (!j.is_object()) return Fail(base::JsonTypeError(j, "", "object"));
  // Missing and null both leave the prompt empty. A message that fails to decode passes its error
  // on unchanged, without the index that tool errors carry.
  if (const Json* p = base::FindMember(j, "prompt"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return Fail(base::JsonTypeError(*p, "prompt", "array"));
    for (const auto& m : *p) {
      PELTO_ASSIGN_OR_RETURN(auto msg, DecodeMessage(m));
      c.prompt.push_back(std::move(msg));
    }
  }
  PELTO_ASSIGN_OR_RETURN(c.max_output_tokens, ReadMember<std::optional<std::int64_t>>(j, "max_output_tokens"));
  PELTO_ASSIGN_OR_RETURN(c.temperature, ReadMember<std::optional<double>>(j, "temperature"));
  PELTO_ASSIGN_OR_RETURN(c.top_p, ReadMember<std::optional<double>>(j, "top_p"));
  PELTO_ASSIGN_OR_RETURN(c.top_k, ReadMember<std::optional<std::int64_t>>(j, "top_k"));
  PELTO_ASSIGN_OR_RETURN(c.presence_penalty, ReadMember<std::optional<double>>(j, "presence_penalty"));
  PELTO_ASSIGN_OR_RETURN(c.frequency_penalty, ReadMember<std::optional<double>>(j, "frequency_penalty"));
  if (const Json* t = base::FindMember(j, "tools"); t != nullptr && !t->is_null()) {
    if (!t->is_array()) return Fail(base::JsonTypeError(*t, "tools", "array"));
    // Counts by index so that the error can name the position: a bad second tool is reported as
    // "failed to unmarshal tool at index 1: ...".
    for (size_t i = 0; i < t->size(); ++i) {
      auto tool = DecodeTool((*t)[i]);
      if (!tool) return Fail(Errorf("failed to unmarshal tool at index {}: {}", i, tool.error()));
      c.tools.push_back(std::move(*tool));
    }
  }
  // Any string is accepted, since the choice may be a tool's name; whether such a tool is in the
  // list is not checked here.
  if (const Json* tc = base::FindMember(j, "tool_choice"); tc != nullptr && !tc->is_null()) {
    if (!tc->is_string()) return Fail(base::JsonTypeError(*tc, "tool_choice", "string"));
    c.tool_choice = tc->get<std::string>();
  }
  PELTO_ASSIGN_OR_RETURN(c.provider_options, ProviderMapMember(j, "provider_options"));
  return c;
}

// Empty content is written as [], while empty warnings and provider metadata become null.
Result<Json> EncodeResponse(const Response& r) {
  Json j = Json::object();
  Json content = Json::array();
  for (const auto& c : r.content) {
    PELTO_ASSIGN_OR_RETURN(Json cj, EncodeContent(c));
    content.push_back(std::move(cj));
  }
  j["content"] = std::move(content);
  j["finish_reason"] = r.finish_reason;
  j["usage"] = base::ToJson(r.usage);
  PELTO_ASSIGN_OR_RETURN(j["warnings"], WarningsOrNull(r.warnings));
  PELTO_ASSIGN_OR_RETURN(j["provider_metadata"], ProviderMapOrNull(r.provider_metadata));
  return j;
}

// Unlike the other decoders here, this one rejects a null document as a type error, and it needs
// the "content" key to be present.
Result<Response> DecodeResponse(const Json& j) {
  if (!j.is_object()) return Fail(base::JsonTypeError(j, "", "object"));
  Response r;
  const Json* content = base::FindMember(j, "content");
  // A missing key is an error, but an explicit null passes both branches below and leaves the
  // content empty.
  if (content == nullptr) {
    return Fail(Errorf("failed to unmarshal content as array or single object: {}",
                       base::Error("unexpected end of JSON input")));
  }
  if (content->is_array()) {
    for (size_t i = 0; i < content->size(); ++i) {
      auto item = DecodeContent((*content)[i]);
      if (!item) return Fail(Errorf("failed to unmarshal content at index {}: {}", i, item.error()));
      r.content.push_back(std::move(*item));
    }
  } else if (!content->is_null()) {
    // Any other single value is read as the one envelope of a one-item list.
    auto item = DecodeContent(*content);
    // The index is fixed at 0 because a lone value is the only item, so the message has the same
    // shape as for an array.
    if (!item) return Fail(Errorf("failed to unmarshal content at index 0: {}", item.error()));
    r.content.push_back(std::move(*item));
  }
  PELTO_ASSIGN_OR_RETURN(r.finish_reason, ReadMember<std::string>(j, "finish_reason"));
  PELTO_ASSIGN_OR_RETURN(r.usage, ReadMember<Usage>(j, "usage"));
  PELTO_ASSIGN_OR_RETURN(r.warnings, WarningsMember(j));
  PELTO_ASSIGN_OR_RETURN(r.provider_metadata, ProviderMapMember(j, "provider_metadata"));
  return r;
}

// Writes the same keys whatever the part's type is, with fields the type does not use at their
// defaults. Only "error" is left out when it is unset.
Result<Json> EncodeStreamPart(const StreamPart& p) {
  Json j = Json::object();
  j["type"] = p.type;
  j["id"] = p.id;
  j["tool_call_name"] = p.tool_call_name;
  j["tool_call_input"] = p.tool_call_input;
  j["delta"] = p.delta;
  j["provider_executed"] = p.provider_executed;
  j["usage"] = base::ToJson(p.usage);
  j["finish_reason"] = p.finish_reason;
  // The JSON carries the error's message and nothing else about it.
  if (p.error) j["error"] = p.error->message();
  PELTO_ASSIGN_OR_RETURN(j["warnings"], WarningsOrNull(p.warnings));
  j["source_type"] = p.source_type;
  j["url"] = p.url;
  j["title"] = p.title;
  PELTO_ASSIGN_OR_RETURN(j["provider_metadata"], ProviderMapOrNull(p.provider_metadata));
  return j;
}

// A null value gives a default part. The type is kept as read and is not compared with the known
// stream types, so a caller must handle names it does not know.
Result<StreamPart> DecodeStreamPart(const Json& j) {
  StreamPart p;
  if (j.is_null()) return p;
  if (!j.is_object()) return Fail(base::JsonTypeError(j, "", "object"));
  PELTO_ASSIGN_OR_RETURN(p.type, ReadMember<std::string>(j, "type"));
  PELTO_ASSIGN_OR_RETURN(p.id, ReadMember<std::string>(j, "id"));
  PELTO_ASSIGN_OR_RETURN(p.tool_call_name, ReadMember<std::string>(j, "tool_call_name"));
  PELTO_ASSIGN_OR_RETURN(p.tool_call_input, ReadMember<std::string>(j, "tool_call_input"));
  PELTO_ASSIGN_OR_RETURN(p.delta, ReadMember<std::string>(j, "delta"));
  PELTO_ASSIGN_OR_RETURN(p.provider_executed, ReadMember<bool>(j, "provider_executed"));
  PELTO_ASSIGN_OR_RETURN(p.usage, ReadMember<Usage>(j, "usage"));
  PELTO_ASSIGN_OR_RETURN(p.finish_reason, ReadMember<std::string>(j, "finish_reason"));
  // Missing and empty text both mean no error, so an error needs a non-empty message to come
  // through a round trip.
  PELTO_ASSIGN_OR_RETURN(auto error_text, ReadMember<std::string>(j, "error"));
  if (!error_text.empty()) p.error = base::Error(std::move(error_text));
  PELTO_ASSIGN_OR_RETURN(p.warnings, WarningsMember(j));
  PELTO_ASSIGN_OR_RETURN(p.source_type, ReadMember<std::string>(j, "source_type"));
  PELTO_ASSIGN_OR_RETURN(p.url, ReadMember<std::string>(j, "url"));
  PELTO_ASSIGN_OR_RETURN(p.title, ReadMember<std::string>(j, "title"));
  PELTO_ASSIGN_OR_RETURN(p.provider_metadata, ProviderMapMember(j, "provider_metadata"));
  return p;
}

namespace {
Result<std::string> ToText(Result<Json> j) {
  if (!j) return Fail(j.error());
  return base::Dump(*j, {.escape_html = true});
}
}  // namespace

Result<std::string> MarshalCall(const Call& c) { return ToText(EncodeCall(c)); }
Result<std::string> MarshalResponse(const Response& r) { return ToText(EncodeResponse(r)); }
Result<std::string> MarshalStreamPart(const StreamPart& p) { return ToText(EncodeStreamPart(p)); }

// Text that is not valid JSON fails in the parse, before any field is looked at. The text "null"
// is valid and gives a default Call.
Result<Call> UnmarshalCall(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(Json j, base::ParseJson(text));
  return DecodeCall(j);
}
// Here the text "null" parses but is then refused by DecodeResponse.
Result<Response> UnmarshalResponse(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(Json j, base::ParseJson(text));
  return DecodeResponse(j);
}
Result<StreamPart> UnmarshalStreamPart(std::string_view text) {
  PELTO_ASSIGN_OR_RETURN(Json j, base::ParseJson(text));
  return DecodeStreamPart(j);
}

}  // namespace pelto::orvane
