/*
 * Checks the enrichment from the messages going in to the memories coming out, using a scripted
 * model, or none, and a memory service from the fixture. Tables of cases pair an answer or a list
 * of messages with the facts expected to be stored, and the captured log shows whether the cue
 * phrases took over. Further tests fix the prompt's exact text, the conversation format, the
 * skipping of a fact the database refuses, and the point at which archiving cuts a list.
 */
#include "services/memory_enrichment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "orvane/testing/scripted_model.h"
#include "services/testing/memory_fixture.h"

namespace pelto::services {
namespace {

using ::testing::ElementsAre;

orvane::Message Msg(std::string_view role, std::string text) {
  return orvane::Message{.role = std::string(role), .content = {orvane::TextPart{.text = std::move(text)}}};
}
orvane::Message User(std::string text) { return Msg(orvane::kRoleUser, std::move(text)); }
orvane::Message Assistant(std::string text) { return Msg(orvane::kRoleAssistant, std::move(text)); }

orvane::Response Answer(std::string text) {
  return orvane::Response{.content = {orvane::TextContent{.text = std::move(text)}}};
}

// What a stored fact is, as far as the enrichment decides it.
struct Stored {
  std::string category, type, title, summary, details;
  bool operator==(const Stored&) const = default;
  // Lets a failed comparison print the fields of both sides instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Stored& s) {
    return os << "{" << s.category << ", " << s.type << ", " << s.title << ", " << s.summary << ", " << s.details << "}";
  }
};

// Checks here what must hold for every stored memory, its layer, its status and a non-empty ID, so
// the tables list only the five fields that differ from fact to fact.
std::vector<Stored> StoredOf(const EnrichmentResult& r) {
  std::vector<Stored> out;
  for (const auto& m : r.Memories) {
    EXPECT_EQ(m.Layer, "archived");
    EXPECT_EQ(m.Status, "active");
    EXPECT_FALSE(m.ID.empty());
    out.push_back({m.Category, m.Type, m.Title, m.Summary, m.Details});
  }
  return out;
}

class MemoryEnrichmentTest : public testing::MemoryFixture {
 protected:
  // A null model gives a service that works by cue phrases alone.
  std::shared_ptr<MemoryEnrichmentService> Enrichment(std::shared_ptr<orvane::LanguageModel> model) {
    auto e = NewMemoryEnrichmentService(memories_, std::move(model));
    // The message is streamed only if the check fails, so error() is not read on a success.
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : nullptr;
  }
};

TEST(MemoryEnrichmentNewTest, RequiresAMemoryService) {
  // The model is null as well, yet the error concerns the memory service alone, because a missing
  // model is allowed.
  auto e = NewMemoryEnrichmentService(nullptr, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "memory service is required");
}

TEST(MemoryEnrichmentPromptTest, SystemPromptIsTheGolden) {
  // Binary mode keeps line ends as they are in the file, so the byte count below holds on every
  // platform.
  std::ifstream in(std::string(PELTO_TESTDATA_DIR) + "/memory_extraction_prompt.txt", std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  const std::string golden = read.str();
  // A data file that cannot be opened reads as empty and stops the test here, before the
  // comparison of the full text.
  ASSERT_EQ(golden.size(), 969u);
  EXPECT_EQ(std::count(golden.begin(), golden.end(), '\n'), 22);  // 23 lines, none after the last
  EXPECT_EQ(std::string(kMemoryExtractionPrompt), golden);
}

TEST(MemoryEnrichmentConversationTest, WritesEachMessageByItsRole) {
  // The tool message gets a text part in front of its result, so the expected line shows both
  // rules at once: the role becomes "unknown" and only the text is written.
  orvane::Message tool = orvane::NewToolResultMessage("c1", "42");
  tool.content.insert(tool.content.begin(), orvane::TextPart{.text = "tool says"});
  // Has no text part, so it appears as an empty pair of tags and is not left out.
  orvane::Message no_text{.role = std::string(orvane::kRoleUser), .content = {orvane::FilePart{.filename = "a.png"}}};
  // The reasoning part comes first but is not text, so "first" is taken; "second" is dropped
  // because one text part is used per message.
  orvane::Message second_text{.role = std::string(orvane::kRoleAssistant),
                              .content = {orvane::ReasoningPart{.text = "hm"}, orvane::TextPart{.text = "first"},
                                          orvane::TextPart{.text = "second"}}};
  EXPECT_EQ(ConversationText({Msg(orvane::kRoleSystem, "be brief"), User("hi <b>"), tool, no_text, second_text}),
            "<conversation>\n"
            "<system>be brief</system>\n"
            "<user>hi <b></user>\n"
            "<unknown>tool says</unknown>\n"
            "<user></user>\n"
            "<assistant>first</assistant>\n"
            "</conversation>");
  EXPECT_EQ(ConversationText({}), "<conversation>\n</conversation>");
}

// The model's answer decides the facts; an answer that cannot be read falls back to the
// cue phrases of the user's message ("my name is Ana").
TEST_F(MemoryEnrichmentTest, FactsFromTheModelsAnswer) {
  // This message holds a single cue, so a fallback gives exactly one fact, and one that no answer
  // in the table contains. The stored facts therefore show which way was taken.
  const std::string user = "my name is Ana";
  const Stored cue_fact{"fact", "user_profile", "User Name", "User introduced themselves: " + user, user};
  struct Case {
    std::string name;
    base::Result<orvane::Response> answer;
    std::vector<Stored> want;
    bool fell_back = false;
  };
  // The cases fall into three groups. Answers without a usable bracket span, and "[]", store
  // nothing and do not fall back. Answers that fail to parse or to convert, and a failed call,
  // give the cue fact. In the rest the model's facts are stored: keys match in any case, unknown
  // keys are ignored and missing ones leave the field empty, while types must match exactly.
  const std::vector<Case> cases = {
      {"prose around an array",
       Answer("Here you go:\n[{\"type\":\"preference\",\"title\":\"Tea\",\"summary\":\"Ana likes tea\","
              "\"details\":\"likes tea\"}]\nHope it helps [really]."),
       // The last "]" ends the array, so the text between is part of it: not JSON.
       {cue_fact}, true},
      {"prose before and after the array",
       Answer("Facts: [{\"type\":\"preference\",\"title\":\"Tea\",\"summary\":\"Ana likes tea\","
              "\"details\":\"likes tea\"}] That is all."),
       {{"preference", "preference", "Tea", "Ana likes tea", "likes tea"}}},
      {"no bracket: no fact and no fallback", Answer("Nothing worth keeping."), {}},
      {"']' before '[': no fact", Answer("] nothing here ["), {}},
      {"an empty array", Answer("[]"), {}},
      {"a number as a title", Answer(R"([{"type":"task","title":7}])"), {cue_fact}, true},
      {"an element that is not an object", Answer(R"(["task"])"), {cue_fact}, true},
      {"a type outside the four, keys in other cases, unknown keys",
       Answer(R"([{"TYPE":"hobby","Title":"Chess","SUMMARY":"Ana plays chess","details":"plays","mood":"glad"},)"
              R"({"type":"user_profile","title":"Name"},{"type":"Task"},{"type":"context"}])"),
       {{"conversation", "hobby", "Chess", "Ana plays chess", "plays"},
        {"fact", "user_profile", "Name", "", ""},
        {"conversation", "Task", "", "", ""},
        {"context", "context", "", "", ""}}},
      {"a failing call", base::Fail("rate limited"), {cue_fact}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, or the fallback line of an earlier case would be found again below.
    log_.Clear();
    // A new model for each case, so that Calls() holds this case's call and no other.
    auto model = std::make_shared<orvane::testing::ScriptedModel>();
    model->AddResponse(c.answer);
    auto result = Enrichment(model)->EnrichMessages(ctx_, {User(user), Assistant("Nice to meet you")});
    EXPECT_EQ(StoredOf(result), c.want);
    EXPECT_EQ(result.FactCount, static_cast<int>(c.want.size()));
    EXPECT_TRUE(result.SourceMsgIDs.empty());
    // Checked both ways: the line must appear on a fallback and must be absent otherwise.
    const bool fell_back = Logged("⚠️  LLM extraction failed, using rule-based: ");
    EXPECT_EQ(fell_back, c.fell_back);

    // One call: the instructions and the conversation, nothing else set.
    const std::vector<orvane::Call> calls = model->Calls();
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(calls.size(), 1u);
    const orvane::Call& call = calls[0];
    ASSERT_EQ(call.prompt.size(), 2u);
    EXPECT_EQ(call.prompt[0].role, "system");
    ASSERT_EQ(call.prompt[0].content.size(), 1u);
    EXPECT_EQ(std::get<orvane::TextPart>(call.prompt[0].content[0]).text, kMemoryExtractionPrompt);
    EXPECT_EQ(call.prompt[1].role, "user");
    EXPECT_EQ(std::get<orvane::TextPart>(call.prompt[1].content[0]).text,
              "Extract important facts from this conversation:\n\n<conversation>\n<user>my name is Ana</user>\n"
              "<assistant>Nice to meet you</assistant>\n</conversation>");
    EXPECT_FALSE(call.max_output_tokens || call.temperature || !call.tools.empty());
  }
  auto model = std::make_shared<orvane::testing::ScriptedModel>();
  model->AddResponse(base::Fail("rate limited"));
  log_.Clear();
  (void)Enrichment(model)->EnrichMessages(ctx_, {User(user)});
  // Compares the whole line, which shows the prefix added for a failed call in front of the
  // model's own error.
  EXPECT_THAT(log_.messages(),
              ::testing::Contains("⚠️  LLM extraction failed, using rule-based: LLM generation failed: rate limited"));
}

// Without a model: the cue phrases of each user message, compared with its Unicode
// lower-case form, in the order name, preference, work.
TEST_F(MemoryEnrichmentTest, FactsFromCuePhrases) {
  // Each of these three builds the fact expected from a text: the summary is the row's prefix plus
  // the text, and the details are the text itself.
  auto name = [](const std::string& t) { return Stored{"fact", "user_profile", "User Name", "User introduced themselves: " + t, t}; };
  auto pref = [](const std::string& t) { return Stored{"preference", "preference", "User Preference", "User expressed preference: " + t, t}; };
  auto work = [](const std::string& t) { return Stored{"task", "task", "Work/Project Info", "User mentioned work/project: " + t, t}; };
  const std::string three = "My Name Is Ana, I LIKE tea and my WORK is fun";
  // This letter and the Kelvin sign below lie outside ASCII, so a lowering limited to ASCII would
  // leave them as they are and the phrase would not be found.
  const std::string dotted = "MY NAME \u0130S Ana";           // İ lowers to i
  const std::string kelvin = "Long days at WOR\u212A";         // the Kelvin sign lowers to k
  struct Case {
    std::string name;
    std::vector<orvane::Message> messages;
    std::vector<Stored> want;
  };
  // The assistant's message holds a cue of all three rows and still gives nothing, since the role
  // is tested before the search.
  const std::vector<Case> cases = {
      {"three cues in one message, in row order", {User(three)}, {name(three), pref(three), work(three)}},
      {"a dotted capital I", {User(dotted)}, {name(dotted)}},
      {"a Kelvin sign", {User(kelvin)}, {work(kelvin)}},
      {"any word holding work", {User("networking"), User("homework")}, {work("networking"), work("homework")}},
      {"Indonesian", {User("nama saya Budi, saya suka kopi, proyek baru")},
       {name("nama saya Budi, saya suka kopi, proyek baru"), pref("nama saya Budi, saya suka kopi, proyek baru"),
        work("nama saya Budi, saya suka kopi, proyek baru")}},
      {"assistant and system messages never", {Assistant("my name is Bot, I like work"), Msg("system", "my name is")}, {}},
      {"no cue", {User("hello there")}, {}},
      {"messages in order", {User("i prefer tea"), Assistant("ok"), User("my name is Ana")},
       {pref("i prefer tea"), name("my name is Ana")}},
  };
  // One service serves all cases: it keeps nothing between calls, and each result lists only the
  // memories of its own call.
  auto enrichment = Enrichment(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StoredOf(enrichment->EnrichMessages(ctx_, c.messages)), c.want);
  }
  EXPECT_EQ(enrichment->EnrichMessages(ctx_, {}).FactCount, 0);
}

TEST_F(MemoryEnrichmentTest, AFactThatCannotBeStoredIsSkipped) {
  // The trigger refuses the second of the three facts this text gives, so the test shows that the
  // loop goes on to the third. It must exist before the enrichment runs.
  ASSERT_TRUE(db_->DB()->Exec(ctx_,
                              "CREATE TRIGGER refuse BEFORE INSERT ON user_memories WHEN NEW.title = 'User Preference' "
                              "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                              {}));
  const std::string text = "my name is Ana and i like work";
  auto result = Enrichment(nullptr)->EnrichMessages(ctx_, {User(text)});
  std::vector<std::string> titles;
  for (const auto& m : result.Memories) titles.push_back(m.Title);
  EXPECT_THAT(titles, ElementsAre("User Name", "Work/Project Info"));
  EXPECT_EQ(result.FactCount, 2);
  // The table agrees with the result: the refused fact left no row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM user_memories"), 2);
  // Only the start of the line is compared, as the cause that follows comes from the layers below.
  EXPECT_TRUE(Logged("⚠️  Failed to store memory: failed to create memory: "));
}

TEST_F(MemoryEnrichmentTest, AutoArchiveTakesTheFirstBatchPastTheThreshold) {
  const BufferConfig config{.max_buffer_size = 20, .archive_batch_size = 5, .archive_threshold = 15};
  // Numbering the texts from 0 lets the checks tell which messages fell on which side of the cut.
  auto messages = [](int n) {
    std::vector<orvane::Message> out;
    for (int i = 0; i < n; ++i) out.push_back(User("my name is user" + std::to_string(i)));
    return out;
  };
  auto model = std::make_shared<orvane::testing::ScriptedModel>();
  // One answer is enough, because only the list of 16 reaches the model. It gives two facts for
  // five messages, so the logged number must be that of the facts.
  model->AddResponse(Answer(R"([{"type":"task","title":"one"},{"type":"task","title":"two"}])"));
  auto enrichment = Enrichment(model);

  // Exactly at the threshold nothing is archived; it takes one message more.
  auto kept = enrichment->AutoArchive(ctx_, messages(15), config);
  EXPECT_EQ(kept.size(), 15u);
  EXPECT_TRUE(model->Calls().empty());

  auto rest = enrichment->AutoArchive(ctx_, messages(16), config);
  // 16 messages less a batch of 5 leave 11, from user5 to user15 in their old order.
  ASSERT_EQ(rest.size(), 11u);
  EXPECT_EQ(std::get<orvane::TextPart>(rest.front().content[0]).text, "my name is user5");
  EXPECT_EQ(std::get<orvane::TextPart>(rest.back().content[0]).text, "my name is user15");
  ASSERT_EQ(model->Calls().size(), 1u);
  const std::string asked = std::get<orvane::TextPart>(model->Calls()[0].prompt[1].content[0]).text;
  // user4 stands right before the closing tag, so the model saw the first five messages and
  // nothing after them.
  EXPECT_NE(asked.find("<user>my name is user4</user>\n</conversation>"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("user5"), std::string::npos);
  EXPECT_TRUE(Logged("✅ Auto-archived 5 messages into 2 memory facts"));

  // A batch larger than the list takes the whole list, never reading past its end.
  auto cues = Enrichment(nullptr);
  // The batch of 5 is cut to the 3 messages there are. Each holds the name cue, which gives the
  // three facts logged below.
  auto none_left = cues->AutoArchive(ctx_, messages(3), {.archive_batch_size = 5, .archive_threshold = 2});
  EXPECT_TRUE(none_left.empty());
  EXPECT_TRUE(Logged("✅ Auto-archived 5 messages into 3 memory facts"));
}

}  // namespace
}  // namespace pelto::services
