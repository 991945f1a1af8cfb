/*
 * Implements the Google language model provider: it collects options, creates clients, prepares
 * requests and maps replies back. A call passes through PrepareParams, which gathers the config,
 * contents and warnings, and its last content is then sent as the message with the earlier ones as
 * chat history. Generate maps one finished response, while Stream feeds each response to a mapper
 * that turns parts into start, delta and end events. Both read the first candidate through the
 * same small JSON readers, which turn missing or mistyped members into empty values instead of
 * errors.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "orvane/errors.h"
#include "orvane/providers/google/internal/convert.h"
#include "orvane/providers/google/provider.h"
#include "orvane/internal/reply_cap.h"

namespace pelto::orvane::providers::google {

namespace {

// The service takes 32-bit floats; the shortest text of the float keeps 0.7 as 0.7 on
// the wire instead of its double widening 0.699999988079071.
double Float32(double v) { return base::Float32ForJson(static_cast<float>(v)); }

// Smallest thinking budget sent; PrepareParams raises lower ones to it and adds a warning.
constexpr std::int64_t kMinThinkingBudget = 128;

// The pointer leads into `response`, so it may be used only while that value lives and is
// unchanged. A missing, empty or mistyped list gives nullptr.
const Json* FirstCandidate(const Json& response) {
  const Json* candidates = base::FindMember(response, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return nullptr;
  const Json& first = (*candidates)[0];
  return first.is_object() ? &first : nullptr;
}

// The parts of the first candidate's content; nullptr when it has no content.
const Json* CandidateParts(const Json* candidate) {
  if (candidate == nullptr) return nullptr;
  const Json* content = base::FindMember(*candidate, "content");
  if (content == nullptr || !content->is_object()) return nullptr;
  const Json* parts = base::FindMember(*content, "parts");
  // Content without a usable parts list counts as an empty answer, not as a missing one. Callers
  // rely on the difference: nullptr leads to the "no response" error, an empty list does not. It
  // is static because a pointer to it is returned.
  static const Json kNoParts = Json::array();
  return parts != nullptr && parts->is_array() ? parts : &kNoParts;
}

// Absent members and members of another type both read as empty, so callers cannot tell them from
// a real empty string.
std::string StringMember(const Json& object, std::string_view key) {
  const Json* v = base::FindMember(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// True only for a JSON true; a string "true" or the number 1 reads as false.
bool BoolMember(const Json& object, std::string_view key) {
  const Json* v = base::FindMember(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A number that is not a 64-bit integer reads as none: converting it would be undefined.
std::int64_t IntMember(const Json& object, std::string_view key) {
  const Json* v = base::FindMember(object, key);
  if (v == nullptr) return 0;
  auto n = base::FromJson<std::int64_t>(*v);
  return n ? *n : 0;
}

// A function call read off a part: arguments as JSON text.
struct FunctionCall {
  std::string id{};
  std::string name{};
  std::string args{};
};

// Gives no value when the part holds no call object. An empty id is left empty here, and the
// callers fill it in.
std::optional<FunctionCall> ReadFunctionCall(const Json& part) {
  const Json* call = base::FindMember(part, "functionCall");
  if (call == nullptr || !call->is_object()) return std::nullopt;
  FunctionCall out{.id = StringMember(*call, "id"), .name = StringMember(*call, "name")};
  const Json* args = base::FindMember(*call, "args");
  // Absent and null arguments both become the text "null", so the input of a call is never an
  // empty string.
  out.args = args == nullptr || args->is_null() ? std::string("null") : base::Dump(*args);
  return out;
}

// The tool id is filled when the signature came with a function call and stays empty when it came
// with text.
std::shared_ptr<ReasoningMetadata> Metadata(std::string signature, std::string tool_id = {}) {
  auto m = std::make_shared<ReasoningMetadata>();
  m->signature = std::move(signature);
  m->tool_id = std::move(tool_id);
  return m;
}

// Files the metadata under the provider key, where ToGooglePrompt looks for it when the reasoning
// comes back in a later prompt.
orvane::ProviderMetadata MetadataMap(std::shared_ptr<ReasoningMetadata> m) {
  return orvane::ProviderMetadata{{std::string(kProviderKey), std::move(m)}};
}

constexpr std::string_view kNoResponse = "no response from model";

// Empty when the response holds no prompt feedback or the feedback names no reason.
std::string BlockReason(const Json& response) {
  const Json* feedback = base::FindMember(response, "promptFeedback");
  return feedback != nullptr && feedback->is_object() ? StringMember(*feedback, "blockReason") : std::string();
}

}  // namespace

// --- options and provider ---

Option WithGeminiAPIKey(std::string key) {
  // Options are closures that New runs in list order, so a later one overrides an earlier one.
  // This one also clears project and location, which undoes a WithVertexAI placed before it.
  return [key = std::move(key)](Options& o) {
    o.api_key = key;
    o.backend = Backend::kGeminiAPI;
    o.project.clear();
    o.location.clear();
  };
}
Option WithVertexAI(std::string project, std::string location) {
  // Sets the backend together with both values. Empty ones are accepted here and rejected later,
  // when a model is requested.
  return [project = std::move(project), location = std::move(location)](Options& o) {
    o.backend = Backend::kVertexAI;
    o.project = project;
    o.location = location;
  };
}
Option WithName(std::string name) {
  return [name = std::move(name)](Options& o) { o.name = name; };
}
Option WithBaseURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.base_url = url; };
}
Option WithHeaders(std::map<std::string, std::string> headers) {
  // Replaces the whole header map; headers from an earlier use are not merged.
  return [headers = std::move(headers)](Options& o) { o.headers = headers; };
}
Option WithSkipAuth(bool skip) {
  return [skip](Options& o) { o.skip_auth = skip; };
}
Option WithToolCallIDFunc(std::function<std::string()> fn) {
  return [fn = std::move(fn)](Options& o) { o.tool_call_id_func = fn; };
}
Option WithObjectMode(ObjectMode mode) {
  return [mode = std::move(mode)](Options& o) { o.object_mode = mode; };
}
Option WithCredentials(Credentials credentials) {
  return [credentials = std::move(credentials)](Options& o) { o.credentials = credentials; };
}
Option WithSettings(std::shared_ptr<const builtin::Settings> settings) {
  return [settings = std::move(settings)](Options& o) { o.settings = settings; };
}

// Upper-cases the first letter and each letter after a hyphen and lowers the rest, so "x-API-key"
// becomes "X-Api-Key". Only ASCII letters change, and the length stays the same.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && upper) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !upper) c = static_cast<char>(c - 'A' + 'a');
    // Decides the case of the next character, so it must come after the current one is handled.
    upper = c == '-';
  }
  return out;
}

base::Result<std::shared_ptr<GoogleProvider>> New(const std::vector<Option>& options) {
  // The default id source is set before the options run, so that WithToolCallIDFunc can replace
  // it.
  Options o{.tool_call_id_func = [] { return base::NewUuid(); }};
  for (const auto& option : options) option(o);
  // The name is defaulted after the options, which also covers WithName given an empty string.
  if (o.name.empty()) o.name = std::string(kProviderKey);
  return std::make_shared<GoogleProvider>(std::move(o));
}

// Builds a new client on each call from the stored options. Settings that depend on each other are
// checked here and not in New, because the options may come in any order.
base::Result<std::shared_ptr<orvane::LanguageModel>> GoogleProvider::LanguageModel(const base::Ctx& ctx,
                                                                                   const std::string& model_id) {
  if (options_.backend == Backend::kVertexAI && (options_.project.empty() || options_.location.empty()))
    return base::Fail("project and location must be provided for Vertex AI backend");
  ClientConfig config{.api_key = options_.api_key,
                      .backend = options_.backend,
                      .project = options_.project,
                      .location = options_.location,
                      .credentials = options_.credentials,
                      .settings = options_.settings};
  // Skipping authentication comes first: the placeholder token replaces credentials given by
  // option, and no default credentials are looked up.
  if (options_.skip_auth) {
    config.credentials = Credentials{.token_source = std::make_shared<PlaceholderTokenSource>()};
  } else if (options_.backend == Backend::kVertexAI && !config.credentials) {
    PELTO_ASSIGN_OR_RETURN(config.credentials, FindDefaultCredentials(ctx, config));
  }
  // HTTP options stay unset unless a base URL or a header was given.
  if (!options_.base_url.empty() || !options_.headers.empty()) {
    HTTPOptions http{.base_url = options_.base_url};
    for (const auto& [name, value] : options_.headers) http.headers.Add(CanonicalHeaderName(name), value);
    config.http_options = std::move(http);
  }
  PELTO_ASSIGN_OR_RETURN(std::shared_ptr<const Client> client, Client::New(ctx, std::move(config)));
  // An empty mode means that none was chosen, and it becomes the automatic one.
  ObjectMode mode = options_.object_mode.empty() ? std::string(kObjectModeAuto) : options_.object_mode;
  return std::shared_ptr<orvane::LanguageModel>(
      std::make_shared<GoogleLanguageModel>(options_.name, model_id, std::move(client), options_, std::move(mode)));
}

// --- mapping ---

FinishReason MapFinishReason(std::string_view reason) {
  if (reason == "STOP") return std::string(kFinishStop);
  if (reason == "MAX_TOKENS") return std::string(kFinishLength);
  if (reason == "SAFETY" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT" || reason == "SPII" ||
      reason == "IMAGE_SAFETY")
    return std::string(kFinishContentFilter);
  if (reason == "RECITATION" || reason == "LANGUAGE" || reason == "MALFORMED_FUNCTION_CALL")
    return std::string(kFinishError);
  if (reason == "OTHER") return std::string(kFinishOther);
  return std::string(kFinishUnknown);
}

// Counts that are missing or not integers read as 0. Cache creation is fixed at 0, as no member is
// read for it.
Usage MapUsage(const Json& usage_metadata) {
  if (!usage_metadata.is_object()) return Usage{};
  return Usage{.input_tokens = IntMember(usage_metadata, "promptTokenCount"),
               .output_tokens = IntMember(usage_metadata, "candidatesTokenCount"),
               .total_tokens = IntMember(usage_metadata, "totalTokenCount"),
               .reasoning_tokens = IntMember(usage_metadata, "thoughtsTokenCount"),
               .cache_creation_tokens = 0,
               .cache_read_tokens = IntMember(usage_metadata, "cachedContentTokenCount")};
}

// Wraps API errors with a title and the status code, and keeps the original as the cause. Errors
// of another kind pass through unchanged, so callers can apply this to any failure of the client.
base::Error ToProviderErr(const base::Error& err) {
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return err;
  std::string title = ErrorTitleForStatusCode(api->code);
  if (title.empty()) title = "provider request failed";
  return ProviderError{.message = api->message,
                       .title = std::move(title),
                       .cause = err,
                       .status_code = api->code,
                       .response_body = base::AsBytes(api->message)}
      .ToError();
}

std::string GoogleLanguageModel::NewToolCallID() const {
  // The test covers an option that passed an empty function, which would throw if it were called.
  return options_.tool_call_id_func ? options_.tool_call_id_func() : base::NewUuid();
}

// Builds everything that Generate and Stream send, without contacting the service. Warnings pile
// up in the order of the steps: prompt, thinking options, then tools. Contents may come out empty,
// and both callers check for that before they take the last one.
base::Result<PreparedCall> GoogleLanguageModel::PrepareParams(const Call& call) const {
  auto google_options = std::make_shared<ProviderOptions>();
  if (auto it = call.provider_options.find(std::string(kProviderKey)); it != call.provider_options.end()) {
    // The cast gives null for options of another type and for a null entry, and both end in the
    // error below. With no entry at all, the default options made above stay in use.
    google_options = std::dynamic_pointer_cast<ProviderOptions>(it->second);
    if (!google_options)
      return base::Fail(NewError("google provider options should be *google.ProviderOptions", "invalid argument"));
  }

  internal::GooglePrompt prompt = internal::ToGooglePrompt(call.prompt);
  PreparedCall out{.warnings = std::move(prompt.warnings)};
  // A reference into `out`, so the settings written below land directly in the result.
  Json& gen = out.config.generation_config;

  if (const auto& thinking = google_options->thinking_config) {
    Json wire = Json::object();
    // An explicit false is treated like an unset value: nothing is written and no warning is
    // given.
    if (thinking->include_thoughts && *thinking->include_thoughts) {
      if (client_->backend() != Backend::kVertexAI)
        out.warnings.push_back(CallWarning{
            .type = std::string(kWarningOther),
            .message = fmt::format("The 'includeThoughts' option is only supported with the Google Vertex AI backend "
                                   "and might not be supported or could behave unexpectedly with the current backend "
                                   "(backend: {})",
                                   BackendName(options_.backend))});
      // The flag is sent on either backend; the warning does not hold it back.
      wire["includeThoughts"] = true;
    }
    if (thinking->thinking_budget) {
      std::int64_t budget = *thinking->thinking_budget;
      // A budget of 100 goes out as 128 with a warning, and 4000 goes out unchanged. Zero and
      // negative budgets are raised as well.
      if (budget < kMinThinkingBudget) {
        out.warnings.push_back(CallWarning{
            .type = std::string(kWarningOther),
            .message = "The 'thinking_budget' option can not be under 128 and will be set to 128 by default"});
        budget = kMinThinkingBudget;
      }
      wire["thinkingBudget"] = static_cast<std::int32_t>(budget);
    }
    gen["thinkingConfig"] = std::move(wire);
  }

  // Must run while `prompt` still holds both the instruction and the contents, as it may move text
  // from one to the other. The two moves below then take the final state.
  internal::ApplyGemmaFold(model_id_, prompt);
  out.config.system_instruction = std::move(prompt.system_instruction);
  out.contents = std::move(prompt.contents);

  // Unset values leave their key out, so the service applies its own defaults. A value set to 0 is
  // still sent.
  if (call.max_output_tokens) gen["maxOutputTokens"] = static_cast<std::int32_t>(*call.max_output_tokens);
  if (call.temperature) gen["temperature"] = Float32(*call.temperature);
  if (call.top_p) gen["topP"] = Float32(*call.top_p);
  // An integer in the call, but sent through the same float conversion as the other sampling
  // values.
  if (call.top_k) gen["topK"] = Float32(static_cast<double>(*call.top_k));
  if (call.presence_penalty) gen["presencePenalty"] = Float32(*call.presence_penalty);
  if (call.frequency_penalty) gen["frequencyPenalty"] = Float32(*call.frequency_penalty);
  if (!google_options->safety_settings.empty()) {
    Json list = Json::array();
    for (const auto& s : google_options->safety_settings)
      list.push_back(Json{{"category", s.category}, {"threshold", s.threshold}});
    out.config.safety_settings = std::move(list);
  }
  out.config.cached_content = google_options->cached_content;

  // Without tools the tool choice is not looked at, so no tool config is sent.
  if (!call.tools.empty()) {
    internal::GoogleTools tools = internal::ToGoogleTools(call.tools, call.tool_choice);
    // All declarations share one entry of the tools list.
    out.config.tools = Json::array({Json{{"functionDeclarations", std::move(tools.declarations)}}});
    out.config.tool_config = std::move(tools.tool_config);
    for (auto& w : tools.warnings) out.warnings.push_back(std::move(w));
  }
  return out;
}

namespace {

// Puts `meta` on the latest reasoning item, or on a new empty one when there is none.
void AttachMetadata(ResponseContent& content, std::shared_ptr<ReasoningMetadata> meta) {
  // Searches from the back, so the reasoning nearest to the signed part gets the metadata even
  // when text or calls lie between. Metadata already on that item is replaced.
  for (auto it = content.rbegin(); it != content.rend(); ++it) {
    if (auto* r = std::get_if<ReasoningContent>(&*it)) {
      r->provider_metadata = MetadataMap(std::move(meta));
      return;
    }
  }
  content.push_back(ReasoningContent{.text = "", .provider_metadata = MetadataMap(std::move(meta))});
}

}  // namespace

// Maps the parts in order, and signatures on text or calls move to reasoning items. A thought "t"
// followed by the text "hi" signed "s" gives a reasoning item that holds "s" and then the text.
base::Result<Response> GoogleLanguageModel::MapResponse(const Json& response, std::vector<CallWarning> warnings) const {
  const Json* candidate = FirstCandidate(response);
  const Json* parts = CandidateParts(candidate);
  if (parts == nullptr) return base::Fail(std::string(kNoResponse));

  ResponseContent content;
  bool has_tool_call = false;
  for (const Json& part : *parts) {
    std::string text = StringMember(part, "text");
    std::string signature = StringMember(part, "thoughtSignature");
    // Text decides first: a part is looked at as a function call only when its text is empty, and
    // a part with neither is skipped.
    if (text.empty()) {
      auto call = ReadFunctionCall(part);
      if (!call) continue;
      // Drawn for each call even when the service sent an id, so a counting id function advances
      // either way.
      std::string fresh = NewToolCallID();
      std::string id = call->id.empty() ? fresh : call->id;
      // Done before the call is added, so that a reasoning item created for the signature stands
      // in front of its call. The id ties the signature to that call.
      if (!signature.empty()) AttachMetadata(content, Metadata(signature, id));
      content.push_back(ToolCallContent{.tool_call_id = id, .tool_name = call->name, .input = call->args});
      has_tool_call = true;
    } else if (BoolMember(part, "thought")) {
      ReasoningContent r{.text = text};
      if (!signature.empty()) r.provider_metadata = MetadataMap(Metadata(signature));
      content.push_back(std::move(r));
    } else {
      if (!signature.empty()) AttachMetadata(content, Metadata(signature));
      content.push_back(TextContent{.text = text});
    }
  }
  const Json* usage = base::FindMember(response, "usageMetadata");
  // A tool call outranks the reported reason, so callers see "tool calls" even if the service said
  // STOP. Reading the candidate is valid here because parts are found only on an existing one.
  return Response{
      .content = std::move(content),
      .finish_reason = has_tool_call ? std::string(kFinishToolCalls) : MapFinishReason(StringMember(*candidate, "finishReason")),
      .usage = usage != nullptr ? MapUsage(*usage) : Usage{},
      .warnings = std::move(warnings)};
}

base::Result<Response> GoogleLanguageModel::Generate(const base::Ctx& ctx, const Call& call) {
  PELTO_ASSIGN_OR_RETURN(PreparedCall prepared, PrepareParams(call));
  // Has to come before back(), which needs at least one element. Contents can be empty when each
  // message was skipped or had nothing to send.
  if (prepared.contents.empty()) return base::Fail("no messages to send");
  // Copied before the erase, which destroys the element. The chat gets the earlier contents as
  // history and this one as the new message, so it must not be in both.
  Json last = prepared.contents.back();
  prepared.contents.erase(prepared.contents.end() - 1);
  auto chat = client_->CreateChat(model_id_, std::move(prepared.config), std::move(prepared.contents));
  auto response = chat->SendMessage(ctx, last["parts"]);
  if (!response) return base::Fail(ToProviderErr(response.error()));
  return MapResponse(*response, std::move(prepared.warnings));
}

namespace {

// The state of one streamed answer, and the mapping of each response onto parts.
class StreamMapper {
 public:
  // The yield function is held by reference and must outlive the mapper.
  StreamMapper(std::function<std::string()> new_id, const PartStream<StreamPart>::Yield& yield)
      : new_id_(std::move(new_id)), yield_(yield) {}

  // False when the consumer stopped.
  bool Response(const Json& response) {
    const Json* candidate = FirstCandidate(response);
    if (const Json* parts = CandidateParts(candidate)) {
      // Set even for an empty parts list, so content without parts ends in a normal finish instead
      // of the "no response" error.
      saw_content_ = true;
      for (const Json& part : *parts)
        if (!Part(part)) return false;
    } else if (block_reason_.empty()) {
      // The first block reason found is kept for the error text in Finish.
      block_reason_ = BlockReason(response);
    }
    // A report whose total is 0 is ignored: totals of 10, 25 and 0 leave 25.
    if (const Json* usage = base::FindMember(response, "usageMetadata"); usage != nullptr && usage->is_object()) {
      // The service reports running totals: each report replaces the last.
      if (IntMember(*usage, "totalTokenCount") != 0) usage_ = MapUsage(*usage);
    }
    if (candidate != nullptr) {
      // The last reason given wins, and it does not end the stream, as later responses may still
      // bring usage.
      std::string reason = StringMember(*candidate, "finishReason");
      if (!reason.empty()) finish_reason_ = MapFinishReason(reason);
    }
    return true;
  }

  // Closes what is still open and then sends one final part, either an error or a finish. It
  // belongs after the last response and must not run once the consumer has stopped.
  void Finish() {
    if (text_open_ && !Send({.type = std::string(kStreamTextEnd), .id = text_id_})) return;
    if (reasoning_open_ && !Send({.type = std::string(kStreamReasoningEnd), .id = reasoning_id_})) return;
    if (!saw_content_ && finish_reason_ != kFinishContentFilter) {
      // A fallback chain moves on only on an error; an empty "stop" or "length" would end
      // the turn with nothing said. A candidate stopped for safety keeps its
      // "content-filter", which tells the caller why nothing came.
      Send({.type = std::string(kStreamError),
            .error = base::Error(block_reason_.empty()
                                     ? std::string(kNoResponse)
                                     : fmt::format("{} (prompt blocked: {})", kNoResponse, block_reason_))});
      return;
    }
    // Tool calls outrank the reported reason, and a stream that had content but gave no reason
    // finishes as "stop".
    Send({.type = std::string(kStreamFinish),
          .usage = usage_,
          .finish_reason = has_tool_call_ ? std::string(kFinishToolCalls)
                           : finish_reason_.empty() ? std::string(kFinishStop)
                                                    : finish_reason_});
  }

  // A false result means the consumer wants no more parts. Every caller has to pass it up without
  // sending again.
  bool Send(StreamPart part) { return yield_(part); }

 private:
  // Text and reasoning draw from one counter, so a reasoning block "0" is followed by a text block
  // "1".
  std::string NextBlockID() { return std::to_string(counter_++); }

  // A signature that arrives with text or a call: it closes the open reasoning block, or
  // comes as an empty reasoning block of its own.
  bool Signature(const std::string& signature, const std::string& tool_id) {
    // An open block is ended whether or not a signature came, since text or a call means the
    // reasoning is over.
    if (reasoning_open_) {
      reasoning_open_ = false;
      return Send({.type = std::string(kStreamReasoningEnd),
                   .id = reasoning_id_,
                   .provider_metadata = MetadataMap(Metadata(signature, tool_id))});
    }
    if (signature.empty()) return true;
    if (!Send({.type = std::string(kStreamReasoningStart), .id = reasoning_id_})) return false;
    return Send({.type = std::string(kStreamReasoningEnd),
                 .id = reasoning_id_,
                 .provider_metadata = MetadataMap(Metadata(signature, tool_id))});
  }

  // Maps one part to events and returns false once the consumer stops. For a thought "a" and then
  // the text "b" signed "s", the order is: start 0, delta "a", text start 1, reasoning end 0 with
  // "s", text delta "b".
  bool Part(const Json& part) {
    std::string text = StringMember(part, "text");
    std::string signature = StringMember(part, "thoughtSignature");
    if (!text.empty() && BoolMember(part, "thought")) {
      if (text_open_) {
        text_open_ = false;
        if (!Send({.type = std::string(kStreamTextEnd), .id = text_id_})) return false;
      }
      if (!reasoning_open_) {
        // Opened once per run of thoughts; further thought parts add deltas under the same id.
        reasoning_open_ = true;
        reasoning_id_ = NextBlockID();
        if (!Send({.type = std::string(kStreamReasoningStart), .id = reasoning_id_})) return false;
      }
      return Send({.type = std::string(kStreamReasoningDelta), .id = reasoning_id_, .delta = text});
    }
    if (!text.empty()) {
      if (!text_open_) {
        text_open_ = true;
        text_id_ = NextBlockID();
        if (!Send({.type = std::string(kStreamTextStart), .id = text_id_})) return false;
      }
      if (!Signature(signature, "")) return false;
      return Send({.type = std::string(kStreamTextDelta), .id = text_id_, .delta = text});
    }
    auto call = ReadFunctionCall(part);
    // A part with neither text nor a call sends nothing and leaves open blocks open.
    if (!call) return true;
    // Text that follows a call therefore starts a new block with a new id.
    if (text_open_) {
      text_open_ = false;
      if (!Send({.type = std::string(kStreamTextEnd), .id = text_id_})) return false;
    }
    std::string fresh = new_id_();
    // Settled before Signature runs, because the metadata must name the same id as the call
    // events.
    std::string id = call->id.empty() ? fresh : call->id;
    if (!Signature(signature, id)) return false;
    has_tool_call_ = true;
    // The complete arguments go out as one delta and again in the final call part. The && chain
    // stops at the first event the consumer refuses.
    return Send({.type = std::string(kStreamToolInputStart), .id = id, .tool_call_name = call->name}) &&
           Send({.type = std::string(kStreamToolInputDelta), .id = id, .delta = call->args}) &&
           Send({.type = std::string(kStreamToolInputEnd), .id = id}) &&
           Send({.type = std::string(kStreamToolCall),
                 .id = id,
                 .tool_call_name = call->name,
                 .tool_call_input = call->args,
                 .provider_executed = false});
  }

  std::function<std::string()> new_id_;
  const PartStream<StreamPart>::Yield& yield_;
  bool text_open_ = false;
  std::string text_id_;
  bool reasoning_open_ = false;
  // Kept after the block closes; reasoning_open_ tells whether it is still in progress.
  std::string reasoning_id_;
  int counter_ = 0;
  bool has_tool_call_ = false;
  bool saw_content_ = false;
  std::string block_reason_;
  Usage usage_;
  FinishReason finish_reason_;
};

}  // namespace

// Failures in preparing the call are returned directly. The request is made only when the returned
// stream is consumed, so its failures arrive as error parts.
base::Result<PartStream<StreamPart>> GoogleLanguageModel::Stream(const base::Ctx& ctx, const Call& call) {
  PELTO_ASSIGN_OR_RETURN(PreparedCall prepared, PrepareParams(call));
  if (prepared.contents.empty()) return base::Fail("no messages to send");
  Json last = prepared.contents.back()["parts"];
  prepared.contents.erase(prepared.contents.end() - 1);
  // Shared, so that the closure below keeps the chat alive after this method returns.
  std::shared_ptr<Chat> chat = client_->CreateChat(model_id_, std::move(prepared.config), std::move(prepared.contents));
  // Copies the options instead of capturing the model, so the stream does not depend on the
  // model's lifetime.
  auto new_id = [options = options_] { return options.tool_call_id_func ? options.tool_call_id_func() : base::NewUuid(); };
  const std::int64_t cap = client_->config().max_reply_bytes;
  return CapReply(PartStream<StreamPart>([ctx, chat, last = std::move(last), warnings = std::move(prepared.warnings),
                                 new_id](const PartStream<StreamPart>::Yield& yield) {
    StreamMapper mapper(new_id, yield);
    // Warnings come first, before the service is contacted; a consumer that stops here causes no
    // request.
    if (!warnings.empty() && !mapper.Send({.type = std::string(kStreamWarnings), .warnings = warnings})) return;
    auto stream = chat->SendMessageStream(ctx, last);
    if (!stream) {
      mapper.Send({.type = std::string(kStreamError), .error = ToProviderErr(stream.error())});
      return;
    }
    while (true) {
      auto next = stream->Next();
      // An error ends the stream without Finish, so open blocks get no end part and no finish part
      // follows.
      if (!next) {
        mapper.Send({.type = std::string(kStreamError), .error = ToProviderErr(next.error())});
        return;
      }
      // An empty value marks the regular end, the one way out of the loop that leads to Finish.
      if (!*next) break;
      if (!mapper.Response(**next)) return;
    }
    mapper.Finish();
  }), cap);
}

}  // namespace pelto::orvane::providers::google
