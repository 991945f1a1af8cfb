/*
 * Produces schema-shaped objects from a Google model, whole or as a stream. The object mode picks
 * the path: text and tool modes go to the shared object helpers, and the rest is done here by
 * having the service answer in JSON. That path turns the object call into a plain call, adds the
 * JSON settings to the prepared configuration, and splits the contents into chat history and a
 * final message. The whole reply is then parsed at once, while a streamed one is fed to a reader
 * piece by piece.
 */
#include "orvane/errors.h"
#include "orvane/object/json_mode.h"
#include "orvane/object/output.h"
#include "orvane/providers/google/provider.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::providers::google {

namespace {

// Lets object calls go through the same PrepareParams as plain ones. The schema is left out here;
// PrepareObjectParams adds it to the configuration afterwards.
Call ObjectAsCall(const ObjectCall& call) {
  return Call{.prompt = call.prompt,
              .max_output_tokens = call.max_output_tokens,
              .temperature = call.temperature,
              .top_p = call.top_p,
              .top_k = call.top_k,
              .presence_penalty = call.presence_penalty,
              .frequency_penalty = call.frequency_penalty,
              .provider_options = call.provider_options};
}

// Later text parts are ignored. With no text part the result is empty, which
// GenerateObjectWithJSONMode reports as a missing object.
std::string FirstText(const ResponseContent& content) {
  for (const Content& c : content)
    if (const auto* t = AsContentType<TextContent>(c)) return t->text;
  return {};
}

}  // namespace

base::Result<PreparedCall> GoogleLanguageModel::PrepareObjectParams(const ObjectCall& call) const {
  Json schema = schema::ToMap(call.schema);
  PELTO_ASSIGN_OR_RETURN(PreparedCall prepared, PrepareParams(ObjectAsCall(call)));
  // Set after PrepareParams, since the configuration they go into is what that call returns.
  prepared.config.generation_config["responseMimeType"] = "application/json";
  prepared.config.generation_config["responseJsonSchema"] = std::move(schema);
  // Both callers take back() of the contents and erase the last element, which is undefined on an
  // empty array.
  if (prepared.contents.empty()) return base::Fail("no messages to send");
  return prepared;
}

base::Result<ObjectResponse> GoogleLanguageModel::GenerateObject(const base::Ctx& ctx, const ObjectCall& call) {
  if (object_mode_ == kObjectModeText) return object::GenerateWithText(ctx, *this, call);
  if (object_mode_ == kObjectModeTool) return object::GenerateWithTool(ctx, *this, call);
  // Every mode other than text and tool lands here, "auto" included.
  return GenerateObjectWithJSONMode(ctx, call);
}

base::Result<PartStream<ObjectStreamPart>> GoogleLanguageModel::StreamObject(const base::Ctx& ctx,
                                                                             const ObjectCall& call) {
  if (object_mode_ == kObjectModeText) return object::StreamWithText(ctx, *this, call);
  if (object_mode_ == kObjectModeTool) return object::StreamWithTool(ctx, *this, call);
  return StreamObjectWithJSONMode(ctx, call);
}

base::Result<ObjectResponse> GoogleLanguageModel::GenerateObjectWithJSONMode(const base::Ctx& ctx,
                                                                             const ObjectCall& call) {
  PELTO_ASSIGN_OR_RETURN(PreparedCall prepared, PrepareObjectParams(call));
  // The last content's parts become the message to send and everything before it the history: of
  // three contents, two go into the chat and the third is sent. The parts are copied out first
  // because the erase destroys them.
  Json last = prepared.contents.back()["parts"];
  prepared.contents.erase(prepared.contents.end() - 1);
  auto chat = client_->CreateChat(model_id_, std::move(prepared.config), std::move(prepared.contents));
  auto raw = chat->SendMessage(ctx, last);
  if (!raw) return base::Fail(ToProviderErr(raw.error()));
  // The warnings are copied here, not moved, because the returned object takes them below.
  PELTO_ASSIGN_OR_RETURN(Response response, MapResponse(*raw, prepared.warnings));

  std::string text = FirstText(response.content);
  if (text.empty())
    return base::Fail(object::NoObjectError("no text content in response", response.usage, response.finish_reason));
  PELTO_ASSIGN_OR_RETURN(Json parsed,
                         object::ReadJsonModeObject(ctx, text, call, response.usage, response.finish_reason));
  return ObjectResponse{.object = std::move(parsed),
                        .raw_text = text,
                        .usage = response.usage,
                        .finish_reason = response.finish_reason,
                        .warnings = std::move(prepared.warnings)};
}

// Errors in preparing the call come back as the result itself. The request is sent when the stream
// is run, so failures from then on arrive as error parts.
base::Result<PartStream<ObjectStreamPart>> GoogleLanguageModel::StreamObjectWithJSONMode(const base::Ctx& ctx,
                                                                                         const ObjectCall& call) {
  PELTO_ASSIGN_OR_RETURN(PreparedCall prepared, PrepareObjectParams(call));
  Json last = prepared.contents.back()["parts"];
  prepared.contents.erase(prepared.contents.end() - 1);
  std::shared_ptr<Chat> chat = client_->CreateChat(model_id_, std::move(prepared.config), std::move(prepared.contents));
  // Read now so that the closure holds a plain number and needs no pointer to the model.
  const std::int64_t cap = client_->config().max_reply_bytes;
  return PartStream<ObjectStreamPart>([ctx, chat, last = std::move(last), warnings = std::move(prepared.warnings), call,
                                       cap](const PartStream<ObjectStreamPart>::Yield& yield) {
    object::JsonModeStream reader(ctx, call, cap, yield);
    // A false return ends the stream before any request is made.
    if (!reader.Warn(warnings)) return;
    auto stream = chat->SendMessageStream(ctx, last);
    if (!stream) {
      yield({.type = std::string(kObjectStreamError), .error = ToProviderErr(stream.error())});
      return;
    }
    // Both outlive the loop because the service may report them in different chunks; the last
    // useful value wins.
    Usage usage;
    FinishReason finish_reason;
    while (true) {
      auto next = stream->Next();
      if (!next) {
        yield({.type = std::string(kObjectStreamError), .error = ToProviderErr(next.error())});
        return;
      }
      // An empty value without an error is the normal end of the stream.
      if (!*next) break;
      const Json& response = **next;
      // Each lookup passes null on when a level is absent, so a chunk without candidates or text
      // can still deliver its usage below. Just the first candidate is read.
      const Json* candidates = base::FindMember(response, "candidates");
      const Json* candidate =
          candidates != nullptr && candidates->is_array() && !candidates->empty() ? &(*candidates)[0] : nullptr;
      const Json* content = candidate != nullptr ? base::FindMember(*candidate, "content") : nullptr;
      const Json* parts = content != nullptr ? base::FindMember(*content, "parts") : nullptr;
      if (parts != nullptr && parts->is_array()) {
        for (const Json& part : *parts) {
          const Json* t = base::FindMember(part, "text");
          const Json* thought = base::FindMember(part, "thought");
          if (t == nullptr || !t->is_string()) continue;
          // Thought parts carry text too, but it is reasoning and would corrupt the JSON being
          // collected.
          if (thought != nullptr && thought->is_boolean() && thought->get<bool>()) continue;
          // A false return stops the stream at once, without Finish.
          if (!reader.Append(t->get_ref<const std::string&>())) return;
        }
      }
      if (const Json* u = base::FindMember(response, "usageMetadata"); u != nullptr && u->is_object()) {
        const Json* total = base::FindMember(*u, "totalTokenCount");
        // A missing or zero total leaves the earlier counts in place: after a chunk with a total
        // of 120, one with 0 still leaves 120.
        if (total != nullptr && base::FromJson<std::int64_t>(*total).value_or(0) != 0) usage = MapUsage(*u);
      }
      if (candidate != nullptr) {
        const Json* reason = base::FindMember(*candidate, "finishReason");
        if (reason != nullptr && reason->is_string() && !reason->get<std::string>().empty())
          finish_reason = MapFinishReason(reason->get<std::string>());
      }
    }
    // Reached only when the service ended the stream normally; the error paths and a refused
    // Append return before it.
    reader.Finish({.usage = usage,
                   .finish_reason = finish_reason,
                   .unnamed_finish_reason = std::string(kFinishStop)});
  });
}

}  // namespace pelto::orvane::providers::google
