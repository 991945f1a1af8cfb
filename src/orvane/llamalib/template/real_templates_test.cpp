// The chat templates shipped in the runtime's source bundle: every one parses, and renders
// the conversations below either fully or by its own raise_exception (a template may
// refuse a conversation it was not trained on, such as two assistant turns in a row).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/llamalib/template/template.h"

namespace pelto::orvane::llamalib::chat_template {
namespace {

namespace fs = std::filesystem;
using base::Json;

struct Conversation {
  std::string name;
  std::vector<Message> messages;
  std::vector<FunctionTool> tools;
};

Message Msg(std::string role, std::vector<MessagePart> parts) {
  return Message{.role = std::move(role), .content = std::move(parts)};
}

const std::vector<Conversation>& Conversations() {
  static const std::vector<Conversation> all = {
      {.name = "system",
       .messages = {Msg("system", {TextPart{.text = "You are terse."}}), Msg("user", {TextPart{.text = "Hello"}})},
       .tools = {}},
      {.name = "turns",
       .messages = {Msg("user", {TextPart{.text = "Hi"}}), Msg("assistant", {TextPart{.text = "Hello."}}),
                    Msg("user", {TextPart{.text = "Bye"}})},
       .tools = {}},
      {.name = "tools",
       .messages = {Msg("user", {TextPart{.text = "Weather in Oulu?"}}),
                    Msg("assistant", {TextPart{.text = "Checking."},
                                      ToolCallPart{.tool_call_id = "c1", .tool_name = "weather",
                                                   .input = R"({"city":"Oulu"})"}}),
                    Msg("tool", {ToolResultPart{.tool_call_id = "c1",
                                                .output = ToolResultOutputContentText{.text = "-3"}}}),
                    Msg("tool", {ToolResultPart{.tool_call_id = "c1",
                                                .output = ToolResultOutputContentText{.text = "cloudy"}}})},
       .tools = {{.name = "weather",
                  .description = "Current weather of a city.",
                  .input_schema = Json::parse(
                      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})")}}},
  };
  return all;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<fs::path> BundledTemplates() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(PELTO_LLAMA_TEMPLATES_DIR)) {
    if (e.path().extension() == ".jinja") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How a template answers a conversation it does not render.
struct Refusal {
  const char* file;
  const char* conversation;
  const char* error;  // a part of the error text
};

// A template's own raise_exception; anything else is an engine fault and fails the test.
constexpr Refusal kRefusals[] = {
    {"IFM-K2-Horizon.jinja", "turns", "Jinja Exception: Assistant message is missing a thinking field"},
    {"IFM-K2-Horizon.jinja", "tools", "Jinja Exception: Assistant message is missing a thinking field"},
    {"Mistral-Small-3.2-24B-Instruct-2506.jinja", "tools",
     "Jinja Exception: Tool call IDs should be alphanumeric strings with length 9!"},
    {"google-gemma-2-2b-it.jinja", "system", "Jinja Exception: System role not supported"},
    {"google-gemma-2-2b-it.jinja", "tools", "Jinja Exception: Conversation roles must alternate user/assistant"},
    {"google-translategemma-4b-it.jinja", "system", "Jinja Exception: Conversations must start with a user prompt."},
    {"google-translategemma-4b-it.jinja", "turns", "Jinja Exception: User role must provide `content` as an iterable"},
    {"google-translategemma-4b-it.jinja", "tools", "Jinja Exception: User role must provide `content` as an iterable"},
    {"mistralai-Mistral-Nemo-Instruct-2407.jinja", "tools",
     "Jinja Exception: Tool call IDs should be alphanumeric strings with length 9!"},
};

const Refusal* FindRefusal(const std::string& file, const std::string& conversation) {
  for (const Refusal& r : kRefusals) {
    if (file == r.file && conversation == r.conversation) return &r;
  }
  return nullptr;
}

TEST(BundledTemplatesTest, EveryTemplateRendersOrRefusesAsRecorded) {
  const auto templates = BundledTemplates();
  ASSERT_GE(templates.size(), 50u) << "templates missing from " << PELTO_LLAMA_TEMPLATES_DIR;
  for (const fs::path& p : templates) {
    const std::string file = p.filename().string();
    const std::string text = ReadFile(p);
    for (const Conversation& c : Conversations()) {
      auto out = Apply(text, OrvaneToTemplateMessages(c.messages), true, c.tools);
      const Refusal* refusal = FindRefusal(file, c.name);
      if (refusal == nullptr) {
        EXPECT_TRUE(out.has_value()) << file << " / " << c.name << ": " << (out ? "" : out.error().message());
        if (out) {
          EXPECT_FALSE(out->empty()) << file << " / " << c.name;
        }
      } else if (out) {
        ADD_FAILURE() << file << " / " << c.name << " rendered; recorded as refusing with " << refusal->error;
      } else {
        EXPECT_NE(out.error().message().find(refusal->error), std::string::npos)
            << file << " / " << c.name << ": " << out.error().message();
      }
    }
  }
  // A recorded refusal must still name a bundled template.
  for (const Refusal& r : kRefusals) {
    EXPECT_TRUE(fs::exists(fs::path(PELTO_LLAMA_TEMPLATES_DIR) / r.file)) << r.file;
  }
}

// Templates that pair a result with its call by id, or read the "content" of a tool-call
// message, render the tool conversation as their models were trained to read it.
TEST(BundledTemplatesTest, CallIdsAndEmptyCallContentReachTheTemplates) {
  struct Case {
    const char* file;
    const char* fragment;
  };
  const Case cases[] = {
      // The call's index among all calls, found by its id.
      {"CohereForAI-c4ai-command-r7b-12-2024-tool_use.jinja", "\"tool_call_id\": \"0\",\n        \"results\""},
      {"Cohere2MoE.jinja", "\"tool_call_id\": \"0\",\n        \"results\""},
      // The result's id, then the name of the call that id names.
      {"upstage-Solar-Open-100B.jinja", "<|tool_response:begin|>c1<|tool_response:name|>weather<|tool_response:result|>-3"},
      {"moonshotai-Kimi-K2.jinja", R"(<|im_system|>tool<|im_middle|>## Return of c1\n-3<|im_end|>)"},  // a written \n
      // Results answering the same call share one response block.
      {"LFM3.jinja", "<tool_response>\n-3\ncloudy\n</tool_response>"},
      // The tool-call message's empty content.
      {"Qwen-QwQ-32B.jinja", "<|im_start|>assistant\n<tool_call>\n{\"name\": \"weather\""},
      {"LFM2-8B-A1B.jinja", "<|im_start|>assistant\n<|im_end|>\n<|im_start|>tool\n"},
      {"LFM2.5-Instruct.jinja", "<|im_start|>assistant\n<|im_end|>\n<|im_start|>tool\n"},
  };
  const auto tools = std::find_if(Conversations().begin(), Conversations().end(),
                                  [](const Conversation& c) { return c.name == "tools"; });
  ASSERT_NE(tools, Conversations().end());
  for (const Case& c : cases) {
    auto out = Apply(ReadFile(fs::path(PELTO_LLAMA_TEMPLATES_DIR) / c.file), OrvaneToTemplateMessages(tools->messages),
                     true, tools->tools);
    ASSERT_TRUE(out.has_value()) << c.file << ": " << out.error().message();
    EXPECT_NE(out->find(c.fragment), std::string::npos) << c.file << " lacks " << c.fragment << " in:\n" << *out;
  }
}

TEST(BundledTemplatesTest, GoldenRenderings) {
  struct Golden {
    const char* file;
    const char* conversation;
    const char* golden;  // in testdata/
  };
  const Golden goldens[] = {
      {"Qwen-Qwen2.5-7B-Instruct.jinja", "tools", "qwen2.5-tools.txt"},
      {"google-gemma-2-2b-it.jinja", "turns", "gemma-2-turns.txt"},
      {"meta-llama-Llama-3.1-8B-Instruct.jinja", "tools", "llama-3.1-tools.txt"},
  };
  for (const Golden& g : goldens) {
    const auto conv = std::find_if(Conversations().begin(), Conversations().end(),
                                   [&](const Conversation& c) { return c.name == g.conversation; });
    ASSERT_NE(conv, Conversations().end());
    auto out = Apply(ReadFile(fs::path(PELTO_LLAMA_TEMPLATES_DIR) / g.file), OrvaneToTemplateMessages(conv->messages),
                     true, conv->tools);
    ASSERT_TRUE(out.has_value()) << g.file << ": " << out.error().message();
    EXPECT_EQ(*out, ReadFile(fs::path(PELTO_TESTDATA_DIR) / g.golden)) << g.file;
  }
}

}  // namespace
}  // namespace pelto::orvane::llamalib::chat_template
