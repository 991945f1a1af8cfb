/*
 * Turns message parts, response content, tool outputs, tools and messages into JSON and back.
 * Apart from messages, an item travels as an envelope {"type": kind, "data": record}, with the
 * kind taken from GetType. Encoders fill a data object, add provider data if there is some, and
 * wrap it; decoders open the envelope, choose a record by kind and read its members one by one. A
 * message is a plain object whose content is an array of part envelopes. The Marshal and Unmarshal
 * functions are thin text layers over these, and nested failures gain context on the way up.
 */
#include "orvane/envelope.h"

#include <algorithm>

namespace pelto::orvane {

using base::Errorf;
using base::Fail;
using base::ReadMember;
using base::Result;

namespace envelope_detail {

// Fails only for a missing member; one that is present but null passes, and the caller has to
// handle it. The pointer refers into `object`, which must outlive it.
Result<const Json*> RequireMember(const Json& object, std::string_view key) {
  const Json* v = base::FindMember(object, key);
  if (v == nullptr) return Fail("unexpected end of JSON input");
  return v;
}

// Serves both provider_options and provider_metadata. Missing, null and {} all give an empty map;
// any other object goes to DecodeProviderDataMap, whose failure is returned as it stands.
Result<ProviderOptions> ProviderMapMember(const Json& object, std::string_view key) {
  const Json* v = base::FindMember(object, key);
  if (v == nullptr || v->is_null()) return ProviderOptions{};
  if (!v->is_object()) return Fail(base::JsonTypeError(*v, key, "object"));
  if (v->empty()) return ProviderOptions{};
  return DecodeProviderDataMap(*v);
}

}  // namespace envelope_detail

using namespace envelope_detail;

namespace {

// Keeps absent and empty apart: missing or null gives a null Json, while {} stays {}. Arrays and
// scalars are refused.
Result<Json> ObjectMember(const Json& object, std::string_view key) {
  const Json* v = base::FindMember(object, key);
  if (v == nullptr || v->is_null()) return Json();
  if (!v->is_object()) return Fail(base::JsonTypeError(*v, key, "object"));
  return *v;
}

// Json keeps insertion order, so members appear in the text in the order they are assigned, here
// and in the encoders below. Reordering assignments therefore changes the output, which the tests
// compare exactly.
Json MakeEnvelope(std::string_view kind, Json data) {
  Json e = Json::object();
  e["type"] = std::string(kind);
  e["data"] = std::move(data);
  return e;
}

// Adds "key": map unless the map is empty.
base::Status PutProviderMap(Json& data, std::string_view key, const ProviderOptions& map) {
  if (map.empty()) return base::Ok();
  PELTO_ASSIGN_OR_RETURN(Json j, EncodeProviderDataMap(map));
  data[std::string(key)] = std::move(j);
  return base::Ok();
}

// Borrows from the Json given to ReadEnvelope: `data` points into it, so that value must outlive
// the envelope.
struct Envelope {
  std::string type;
  const Json* data = nullptr;  // nullptr when the member is missing
};

Result<Envelope> ReadEnvelope(const Json& j) {
  Envelope e;
  // Null gives an empty kind and no data. No known kind is the empty string, so the decoders then
  // end in their "unknown ... type" error with nothing after the colon.
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail(base::JsonTypeError(j, "", "object"));
  PELTO_ASSIGN_OR_RETURN(e.type, ReadMember<std::string>(j, "type"));
  e.data = base::FindMember(j, "data");
  return e;
}

// The record object of an envelope: a missing "data" fails, null reads as {}.
Result<Json> RecordData(const Envelope& e) {
  // The decoders call this after the kind has matched, so an envelope with an unknown kind and no
  // data reports the kind, not the missing data.
  if (e.data == nullptr) return Fail("unexpected end of JSON input");
  if (e.data->is_null()) return Json::object();
  if (!e.data->is_object()) return Fail(base::JsonTypeError(*e.data, "", "object"));
  return *e.data;
}

// Prefixes the failure so that a bad nested output can be told from a bad outer record. A missing
// member is treated as null and fails the same way; on success the optional is filled.
Result<std::optional<ToolResultOutputContent>> OutputMember(const Json& data, std::string_view key) {
  const Json* v = base::FindMember(data, key);
  auto out = DecodeToolResultOutput(v == nullptr ? Json() : *v);
  if (!out) return Fail(Errorf("failed to unmarshal tool result output: {}", out.error()));
  return std::optional<ToolResultOutputContent>(std::move(*out));
}

Json OutputOrNull(const std::optional<ToolResultOutputContent>& o) {
  return o ? EncodeToolResultOutput(*o) : Json();
}

}  // namespace

// --- writing ---



Json EncodeToolResultOutput(const ToolResultOutputContent& o) {
  // Returns Json and not a Result, because an output carries no provider data, the one thing whose
  // encoding can fail in the other encoders.
  Json data = Json::object();
  if (const auto* t = std::get_if<ToolResultOutputContentText>(&o)) {
    data["text"] = t->text;
  } else if (const auto* e = std::get_if<ToolResultOutputContentError>(&o)) {
    // An absent error is written as "", which DecodeToolResultOutput turns back into none.
    data["error"] = e->error ? e->error->message() : std::string();
  } else if (const auto* m = std::get_if<ToolResultOutputContentMedia>(&o)) {
    data["data"] = m->data;
    data["media_type"] = m->media_type;
  }
  return MakeEnvelope(GetType(o), std::move(data));
}

// The compiler does not check this chain for completeness: a new record in MessagePart needs its
// own branch here and in DecodeMessagePart, or its envelope would carry nothing but provider data.
Result<Json> EncodeMessagePart(const MessagePart& p) {
  Json data = Json::object();
  if (const auto* t = std::get_if<TextPart>(&p)) {
    data["text"] = t->text;
  } else if (const auto* r = std::get_if<ReasoningPart>(&p)) {
    data["text"] = r->text;
  } else if (const auto* f = std::get_if<FilePart>(&p)) {
    data["filename"] = f->filename;
    // Raw bytes may hold values that a JSON string cannot carry, so they go out as base64;
    // ReadMember<base::Bytes> decodes them.
    data["data"] = base::Base64Encode(f->data);
    data["media_type"] = f->media_type;
  } else if (const auto* c = std::get_if<ToolCallPart>(&p)) {
    data["tool_call_id"] = c->tool_call_id;
    data["tool_name"] = c->tool_name;
    data["input"] = c->input;
    data["provider_executed"] = c->provider_executed;
  } else if (const auto* r = std::get_if<ToolResultPart>(&p)) {
    data["tool_call_id"] = r->tool_call_id;
    data["output"] = OutputOrNull(r->output);
  }
  PELTO_TRY(PutProviderMap(data, "provider_options", Options(p)));
  return MakeEnvelope(GetType(p), std::move(data));
}

Result<Json> EncodeContent(const Content& c) {
  Json data = Json::object();
  // Points at the metadata of whichever record matched, so that one call at the end can add it for
  // five of the six kinds. A new branch that does not return must set it, as it is dereferenced
  // below.
  const ProviderMetadata* meta = nullptr;
  if (const auto* t = std::get_if<TextContent>(&c)) {
    data["text"] = t->text;
    meta = &t->provider_metadata;
  } else if (const auto* r = std::get_if<ReasoningContent>(&c)) {
    data["text"] = r->text;
    meta = &r->provider_metadata;
  } else if (const auto* f = std::get_if<FileContent>(&c)) {
    data["media_type"] = f->media_type;
    data["data"] = base::Base64Encode(f->data);
    meta = &f->provider_metadata;
  } else if (const auto* s = std::get_if<SourceContent>(&c)) {
    data["source_type"] = s->source_type;
    data["id"] = s->id;
    // Empty source fields are left out. ReadMember gives "" for a missing string, so reading
    // restores the same record.
    if (!s->url.empty()) data["url"] = s->url;
    if (!s->title.empty()) data["title"] = s->title;
    if (!s->media_type.empty()) data["media_type"] = s->media_type;
    if (!s->filename.empty()) data["filename"] = s->filename;
    meta = &s->provider_metadata;
  } else if (const auto* tc = std::get_if<ToolCallContent>(&c)) {
    data["tool_call_id"] = tc->tool_call_id;
    data["tool_name"] = tc->tool_name;
    data["input"] = tc->input;
    data["provider_executed"] = tc->provider_executed;
    // Added here and not at the end, because the metadata has to come before `invalid` and
    // `validation_error` in the text. The branch then returns, which skips the second
    // PutProviderMap.
    PELTO_TRY(PutProviderMap(data, "provider_metadata", tc->provider_metadata));
    if (tc->invalid) data["invalid"] = true;
    if (tc->validation_error) data["validation_error"] = tc->validation_error->message();
    return MakeEnvelope(GetType(c), std::move(data));
  } else if (const auto* tr = std::get_if<ToolResultContent>(&c)) {
    data["tool_call_id"] = tr->tool_call_id;
    data["tool_name"] = tr->tool_name;
    data["result"] = OutputOrNull(tr->result);
    if (!tr->client_metadata.empty()) data["client_metadata"] = tr->client_metadata;
    data["provider_executed"] = tr->provider_executed;
    meta = &tr->provider_metadata;
  }
  PELTO_TRY(PutProviderMap(data, "provider_metadata", *meta));
  return MakeEnvelope(GetType(c), std::move(data));
}

Result<Json> EncodeTool(const Tool& t) {
  Json data = Json::object();
  if (const auto* f = std::get_if<FunctionTool>(&t)) {
    data["name"] = f->name;
    data["description"] = f->description;
    // Sorted so that schemas differing only in key order give the same text:
    // {"type":..,"properties":..} is written with "properties" first. A null schema stays null.
    data["input_schema"] = base::SortKeys(f->input_schema);
    PELTO_TRY(PutProviderMap(data, "provider_options", f->provider_options));
  } else if (const auto* p = std::get_if<ProviderDefinedTool>(&t)) {
    data["id"] = p->id;
    data["name"] = p->name;
    data["args"] = base::SortKeys(p->args);
  }
  return MakeEnvelope(GetType(t), std::move(data));
}

Result<Json> EncodeMessage(const Message& m) {
  Json j = Json::object();
  j["role"] = m.role;
  Json parts = Json::array();
  for (const auto& p : m.content) {
    PELTO_ASSIGN_OR_RETURN(Json e, EncodeMessagePart(p));
    parts.push_back(std::move(e));
  }
  j["content"] = std::move(parts);
  // Unlike PutProviderMap, this writes null for an empty map, so a message has the member in both
  // cases.
  if (m.provider_options.empty()) {
    j["provider_options"] = nullptr;
  } else {
    PELTO_ASSIGN_OR_RETURN(j["provider_options"], EncodeProviderDataMap(m.provider_options));
  }
  return j;
}

// --- reading ---

Result<ToolResultOutputContent> DecodeToolResultOutput(const Json& j) {
  PELTO_ASSIGN_OR_RETURN(Envelope e, ReadEnvelope(j));
  if (e.type == kToolResultText) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    PELTO_ASSIGN_OR_RETURN(auto text, ReadMember<std::string>(d, "text"));
    return ToolResultOutputContent(ToolResultOutputContentText{std::move(text)});
  }
  if (e.type == kToolResultError) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    PELTO_ASSIGN_OR_RETURN(auto text, ReadMember<std::string>(d, "error"));
    ToolResultOutputContentError out;
    if (!text.empty()) out.error = base::Error(std::move(text));
    return ToolResultOutputContent(std::move(out));
  }
  if (e.type == kToolResultMedia) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    ToolResultOutputContentMedia out;
    PELTO_ASSIGN_OR_RETURN(out.data, ReadMember<std::string>(d, "data"));
    PELTO_ASSIGN_OR_RETURN(out.media_type, ReadMember<std::string>(d, "media_type"));
    return ToolResultOutputContent(std::move(out));
  }
  return Fail(Errorf("unknown tool result output content type: {}", e.type));
}

Result<MessagePart> DecodeMessagePart(const Json& j) {
  PELTO_ASSIGN_OR_RETURN(Envelope e, ReadEnvelope(j));
  if (e.type == kContentText || e.type == kContentReasoning) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    PELTO_ASSIGN_OR_RETURN(auto text, ReadMember<std::string>(d, "text"));
    PELTO_ASSIGN_OR_RETURN(auto opts, ProviderMapMember(d, "provider_options"));
    if (e.type == kContentText) return MessagePart(TextPart{std::move(text), std::move(opts)});
    return MessagePart(ReasoningPart{std::move(text), std::move(opts)});
  }
  if (e.type == kContentFile) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    FilePart f;
    // A failed read returns at once, so the first bad member decides the error. Members not named
    // here are ignored.
    PELTO_ASSIGN_OR_RETURN(f.filename, ReadMember<std::string>(d, "filename"));
    PELTO_ASSIGN_OR_RETURN(f.data, ReadMember<base::Bytes>(d, "data"));
    PELTO_ASSIGN_OR_RETURN(f.media_type, ReadMember<std::string>(d, "media_type"));
    PELTO_ASSIGN_OR_RETURN(f.provider_options, ProviderMapMember(d, "provider_options"));
    return MessagePart(std::move(f));
  }
  if (e.type == kContentToolCall) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    ToolCallPart c;
    PELTO_ASSIGN_OR_RETURN(c.tool_call_id, ReadMember<std::string>(d, "tool_call_id"));
    PELTO_ASSIGN_OR_RETURN(c.tool_name, ReadMember<std::string>(d, "tool_name"));
    PELTO_ASSIGN_OR_RETURN(c.input, ReadMember<std::string>(d, "input"));
    PELTO_ASSIGN_OR_RETURN(c.provider_executed, ReadMember<bool>(d, "provider_executed"));
    PELTO_ASSIGN_OR_RETURN(c.provider_options, ProviderMapMember(d, "provider_options"));
    return MessagePart(std::move(c));
  }
  if (e.type == kContentToolResult) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    ToolResultPart r;
    PELTO_ASSIGN_OR_RETURN(r.tool_call_id, ReadMember<std::string>(d, "tool_call_id"));
    // A tool result must have an output: missing or null fails the whole part, unlike the provider
    // options on the next line.
    PELTO_ASSIGN_OR_RETURN(r.output, OutputMember(d, "output"));
    PELTO_ASSIGN_OR_RETURN(r.provider_options, ProviderMapMember(d, "provider_options"));
    return MessagePart(std::move(r));
  }
  return Fail(Errorf("unknown message part type: {}", e.type));
}

Result<Content> DecodeContent(const Json& j) {
  PELTO_ASSIGN_OR_RETURN(Envelope e, ReadEnvelope(j));
  if (e.type == kContentText || e.type == kContentReasoning) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    PELTO_ASSIGN_OR_RETURN(auto text, ReadMember<std::string>(d, "text"));
    PELTO_ASSIGN_OR_RETURN(auto meta, ProviderMapMember(d, "provider_metadata"));
    if (e.type == kContentText) return Content(TextContent{std::move(text), std::move(meta)});
    return Content(ReasoningContent{std::move(text), std::move(meta)});
  }
  if (e.type == kContentFile) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    FileContent f;
    PELTO_ASSIGN_OR_RETURN(f.media_type, ReadMember<std::string>(d, "media_type"));
    PELTO_ASSIGN_OR_RETURN(f.data, ReadMember<base::Bytes>(d, "data"));
    PELTO_ASSIGN_OR_RETURN(f.provider_metadata, ProviderMapMember(d, "provider_metadata"));
    return Content(std::move(f));
  }
  if (e.type == kContentSource) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    SourceContent s;
    PELTO_ASSIGN_OR_RETURN(s.source_type, ReadMember<std::string>(d, "source_type"));
    PELTO_ASSIGN_OR_RETURN(s.id, ReadMember<std::string>(d, "id"));
    PELTO_ASSIGN_OR_RETURN(s.url, ReadMember<std::string>(d, "url"));
    PELTO_ASSIGN_OR_RETURN(s.title, ReadMember<std::string>(d, "title"));
    PELTO_ASSIGN_OR_RETURN(s.media_type, ReadMember<std::string>(d, "media_type"));
    PELTO_ASSIGN_OR_RETURN(s.filename, ReadMember<std::string>(d, "filename"));
    PELTO_ASSIGN_OR_RETURN(s.provider_metadata, ProviderMapMember(d, "provider_metadata"));
    return Content(std::move(s));
  }
  if (e.type == kContentToolCall) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    ToolCallContent c;
    PELTO_ASSIGN_OR_RETURN(c.tool_call_id, ReadMember<std::string>(d, "tool_call_id"));
    PELTO_ASSIGN_OR_RETURN(c.tool_name, ReadMember<std::string>(d, "tool_name"));
    PELTO_ASSIGN_OR_RETURN(c.input, ReadMember<std::string>(d, "input"));
    PELTO_ASSIGN_OR_RETURN(c.provider_executed, ReadMember<bool>(d, "provider_executed"));
    PELTO_ASSIGN_OR_RETURN(c.provider_metadata, ProviderMapMember(d, "provider_metadata"));
    PELTO_ASSIGN_OR_RETURN(c.invalid, ReadMember<bool>(d, "invalid"));
    // Presence decides here, not emptiness: "" still sets an error, in contrast to the "error"
    // member of a tool output, where "" means none. Null counts as missing. A plain ReadMember
    // would hide the difference by giving "" for a missing member too.
    if (const Json* v = base::FindMember(d, "validation_error"); v != nullptr && !v->is_null()) {
      if (!v->is_string()) return Fail(base::JsonTypeError(*v, "validation_error", "string"));
      c.validation_error = base::Error(v->get<std::string>());
    }
    return Content(std::move(c));
  }
  if (e.type == kContentToolResult) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    ToolResultContent r;
    PELTO_ASSIGN_OR_RETURN(r.tool_call_id, ReadMember<std::string>(d, "tool_call_id"));
    PELTO_ASSIGN_OR_RETURN(r.tool_name, ReadMember<std::string>(d, "tool_name"));
    PELTO_ASSIGN_OR_RETURN(r.result, OutputMember(d, "result"));
    PELTO_ASSIGN_OR_RETURN(r.client_metadata, ReadMember<std::string>(d, "client_metadata"));
    PELTO_ASSIGN_OR_RETURN(r.provider_executed, ReadMember<bool>(d, "provider_executed"));
    PELTO_ASSIGN_OR_RETURN(r.provider_metadata, ProviderMapMember(d, "provider_metadata"));
    return Content(std::move(r));
  }
  return Fail(Errorf("unknown content type: {}", e.type));
}

Result<Tool> DecodeTool(const Json& j) {
  PELTO_ASSIGN_OR_RETURN(Envelope e, ReadEnvelope(j));
  if (e.type == kToolFunction) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    FunctionTool f;
    PELTO_ASSIGN_OR_RETURN(f.name, ReadMember<std::string>(d, "name"));
    PELTO_ASSIGN_OR_RETURN(f.description, ReadMember<std::string>(d, "description"));
    PELTO_ASSIGN_OR_RETURN(f.input_schema, ObjectMember(d, "input_schema"));
    PELTO_ASSIGN_OR_RETURN(f.provider_options, ProviderMapMember(d, "provider_options"));
    return Tool(std::move(f));
  }
  if (e.type == kToolProviderDefined) {
    PELTO_ASSIGN_OR_RETURN(Json d, RecordData(e));
    ProviderDefinedTool p;
    PELTO_ASSIGN_OR_RETURN(p.id, ReadMember<std::string>(d, "id"));
    PELTO_ASSIGN_OR_RETURN(p.name, ReadMember<std::string>(d, "name"));
    PELTO_ASSIGN_OR_RETURN(p.args, ObjectMember(d, "args"));
    return Tool(std::move(p));
  }
  return Fail(Errorf("unknown tool type: {}", e.type));
}

Result<Message> DecodeMessage(const Json& j) {
  // Null is accepted as an empty message, so a null element in a list of messages still yields an
  // entry. Other non-objects fail.
  if (!j.is_object()) {
    if (j.is_null()) return Message{};
    return Fail(base::JsonTypeError(j, "", "object"));
  }
  Message m;
  PELTO_ASSIGN_OR_RETURN(m.role, ReadMember<std::string>(j, "role"));
  // Missing and null content both leave the message without parts; any other value that is not an
  // array is a type error.
  if (const Json* content = base::FindMember(j, "content"); content != nullptr && !content->is_null()) {
    if (!content->is_array()) return Fail(base::JsonTypeError(*content, "content", "array"));
    m.content.reserve(content->size());
    for (size_t i = 0; i < content->size(); ++i) {
      // Handled by hand and not with the macro, because the part's index is added to the error: a
      // bad second part reports "index 1". The cause follows it, so the message reads from the
      // outside in.
      auto part = DecodeMessagePart((*content)[i]);
      if (!part) return Fail(Errorf("failed to unmarshal message part at index {}: {}", i, part.error()));
      m.content.push_back(std::move(*part));
    }
  }
  PELTO_ASSIGN_OR_RETURN(m.provider_options, ProviderMapMember(j, "provider_options"));
  return m;
}

// --- text forms ---

namespace {
// T has to be named by the caller, as it appears in the return type alone and cannot be deduced.
// Text that is not valid JSON fails in ParseJson before `decode` runs.
template <typename T, typename F>
Result<T> FromText(std::string_view text, F decode) {
  PELTO_ASSIGN_OR_RETURN(Json j, base::ParseJson(text));
  return decode(j);
}
Result<std::string> ToText(Result<Json> j) {
  if (!j) return Fail(j.error());
  return base::Dump(*j, {.escape_html = true});
}
}  // namespace

Result<std::string> MarshalMessagePart(const MessagePart& p) { return ToText(EncodeMessagePart(p)); }
Result<std::string> MarshalContent(const Content& c) { return ToText(EncodeContent(c)); }
// Bypasses ToText and returns a plain string, as its encoder has no failure to report.
std::string MarshalToolResultOutputContent(const ToolResultOutputContent& o) {
  return base::Dump(EncodeToolResultOutput(o), {.escape_html = true});
}
Result<std::string> MarshalTool(const Tool& t) { return ToText(EncodeTool(t)); }
Result<std::string> MarshalMessage(const Message& m) { return ToText(EncodeMessage(m)); }

Result<MessagePart> UnmarshalMessagePart(std::string_view text) {
  return FromText<MessagePart>(text, DecodeMessagePart);
}
Result<Content> UnmarshalContent(std::string_view text) { return FromText<Content>(text, DecodeContent); }
Result<ToolResultOutputContent> UnmarshalToolResultOutputContent(std::string_view text) {
  return FromText<ToolResultOutputContent>(text, DecodeToolResultOutput);
}
Result<Tool> UnmarshalTool(std::string_view text) { return FromText<Tool>(text, DecodeTool); }
Result<Message> UnmarshalMessage(std::string_view text) { return FromText<Message>(text, DecodeMessage); }

// This signature cannot report an error, so a failed encoding gives null, which DecodeMessage
// reads as an empty Message. MarshalMessage returns the error instead.
Json PeltoToJson(const Message& m) { return EncodeMessage(m).value_or(Json(nullptr)); }

base::Status PeltoFromJson(const Json& j, Message& out, std::string_view path) {
  auto m = DecodeMessage(j);
  // The path says where the message sits: "[0]" for the first of a list gives "[0]: failed to
  // unmarshal ...". With an empty path the error is returned without a prefix.
  if (!m) return Fail(path.empty() ? m.error() : Errorf("{}: {}", path, m.error()));
  // Assigned only after decoding has succeeded, so on failure `out` keeps its earlier value.
  out = *std::move(m);
  return base::Ok();
}

}  // namespace pelto::orvane
