/*
 * Runs the image service against the fixture's database with a scripted generation step, a
 * scripted title model and a clock held per thread. A test puts a model file in place, builds the
 * service with Make, calls CreateImage and then joins the shared task group through Finish. The
 * results are read after that join, from the rows, the uploads folder and the recorded events. The
 * attempts move the clock and triggers log the task rows, so whole histories can be compared as
 * exact text although the slots run at the same time.
 */
#include "image/service.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binder/binder.h"
#include "database/testing/test_support.h"
#include "orvane/testing/scripted_model.h"
#include "testkit/recording_sink.h"
#include "topic/topic.h"

namespace pelto::image {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ScriptedModel;
using stablediffusion::GenerationOptions;
using ::testing::HasSubstr;

// The start of test time in milliseconds. TaskHistories subtracts it, so a row written before any
// attempt has moved its thread's clock reads "@0".
constexpr std::int64_t kT0 = 1'800'000'000'000;

// Each task runs on a thread of its own; the scripted attempts move this thread's clock
// on, so every slot's durations are fixed whatever the order the threads run in.
thread_local std::int64_t tl_offset_ms = 0;

// Now answers with the calling thread's own offset, so two slots can read different times at the
// same moment. Sleep goes through the context and leaves the offset alone: waiting costs no test
// time.
class ThreadClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(kT0 + tl_offset_ms)); }
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override { return ctx.Sleep(d); }
};

// What one attempt does: "" succeeds, "throw" throws, "block" waits for the context,
// anything else fails with that text.
using Script = std::map<std::int64_t, std::vector<std::string>>;

// The scripted generation step: an attempt of image i costs (i+1)*100 ms of that slot's
// clock and, on success, writes "image <i>" (or `same_bytes`).
class ScriptedStep {
 public:
  ScriptedStep(Script script, std::string same_bytes) : script_(std::move(script)), same_(std::move(same_bytes)) {}

  // Image tasks call this at the same time. The script, counters and model list are touched under
  // the mutex, while blocking and writing happen after it is released, so one blocked slot does
  // not hold up the others.
  base::Status operator()(const base::Ctx& ctx, const GenerationOptions& o) {
    const std::string name = fs::path(o.OutputPath).stem().string();
    // The slot is read back from the file name: "gen_id-1_2.png" has the stem "gen_id-1_2", and
    // the text after the last underscore gives 2. A change to the naming scheme breaks this
    // lookup.
    const std::int64_t index = std::stoll(name.substr(name.rfind('_') + 1));
    std::string outcome;
    {
      std::lock_guard lock(mu_);
      // k counts this slot's attempts from 0. An attempt past the end of the script keeps the
      // empty outcome and succeeds: with {"x", "y"}, k = 0 and k = 1 fail and k = 2 writes the
      // file.
      const int k = attempts_[index]++;
      models_.push_back(o.Model);
      auto it = script_.find(index);
      if (it != script_.end() && k < static_cast<int>(it->second.size())) outcome = it->second[static_cast<std::size_t>(k)];
      // Set under the mutex and before the wait below, so WaitBlocked sees it whether it starts
      // waiting earlier or later.
      if (outcome == "block") {
        blocked_ = true;
        changed_.notify_all();
      }
    }
    // The cost is charged before the outcome is acted on, so failed, throwing and blocked attempts
    // take time too. Slot 1 pays 200 ms an attempt, which makes four failures 800 ms. No lock is
    // needed because the offset belongs to this thread.
    tl_offset_ms += (index + 1) * 100;
    if (outcome == "throw") throw std::runtime_error("scripted crash");
    if (outcome == "block") {
      while (!ctx.done()) (void)ctx.Sleep(std::chrono::seconds(60));
      // Reached once the context is done, so there is an error to read. The loop tests done()
      // again after each sleep, so a sleep that merely runs out does not end the attempt.
      return base::Fail(*ctx.err());
    }
    if (!outcome.empty()) return base::Fail(outcome);
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before success is reported and the file can be hashed and measured.
    std::ofstream(o.OutputPath, std::ios::binary) << (same_.empty() ? "image " + std::to_string(index) : same_);
    return base::Ok();
  }
  // Lets a test act while an attempt is known to be running. False means that no attempt blocked
  // within 30 seconds.
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return blocked_; });
  }
  // Returns a copy made under the lock, so the caller can read it while attempts are still
  // running.
  std::map<std::int64_t, int> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<std::string> models() {
    std::lock_guard lock(mu_);
    return models_;
  }

 private:
  // Slot index to the outcomes of its attempts in order. A slot without an entry succeeds at once.
  Script script_;
  std::string same_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool blocked_ = false;
  std::map<std::int64_t, int> attempts_;
  std::vector<std::string> models_;
};

// Gives each test a database with one generation topic, a log of task row changes and folders
// under the test directory. The database access, the context and that directory come from the base
// fixture.
class ImageServiceTest : public database::testing::DatabaseTest {
 public:
  // Public, like AddModel, because the setup lambdas in Scenarios reach it through an
  // ImageServiceTest reference, and a derived test class may not use protected members that way.
  fs::path Models() const { return dir_.path() / "models"; }
  // The path is relative to the models folder and may name a subfolder, which is created first.
  void AddModel(const fs::path& rel) {
    fs::create_directories((Models() / rel).parent_path());
    std::ofstream(Models() / rel) << "weights";
  }

 protected:
  void SetUp() override {
    // The base fixture owns the database. The empty deleter lets it be passed where shared
    // ownership is expected without being deleted twice, so no holder may use it after the fixture
    // is gone.
    db_ = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {});
    // CreateImage fails for a topic it cannot find, so "g1" must exist. The title "Old" makes a
    // later retitling visible.
    ASSERT_TRUE(db_->Queries().CreateGenerationTopic(
        ctx_, {.ID = "g1", .Title = {.String = "Old", .Valid = true}, .CreatedAt = 5, .UpdatedAt = 5}));
    // Every change of a task row, in order.
    Exec("CREATE TABLE task_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, status TEXT, error TEXT, "
         "duration INTEGER, updated_at INTEGER);"
         "CREATE TRIGGER task_log_insert AFTER INSERT ON async_tasks BEGIN INSERT INTO task_log (id, status, error, "
         "duration, updated_at) VALUES (new.id, new.status, new.error, new.duration, new.updated_at); END;"
         "CREATE TRIGGER task_log_update AFTER UPDATE ON async_tasks BEGIN INSERT INTO task_log (id, status, error, "
         "duration, updated_at) VALUES (new.id, new.status, new.error, new.duration, new.updated_at); END;");
    fs::create_directories(Models());
  }

  fs::path Uploads() const { return dir_.path() / "files" / "uploads"; }

  std::unique_ptr<Service> Make(std::shared_ptr<ScriptedStep> step, std::shared_ptr<database::Service> db) {
    // The engine may be null because the generate option takes its place. The lambda shares
    // ownership of the step, so the step lives as long as the service's copy of the option. The
    // first id handed out goes to the batch, which is why the files are named "gen_id-1_...".
    auto svc = std::make_unique<Service>(nullptr, std::move(db),
                                         ServiceOptions{
                                             .tasks = &tasks_,
                                             .time = &clock_,
                                             .new_id = [this] { return "id-" + std::to_string(++ids_); },
                                             .generate = [step](const base::Ctx& c, const GenerationOptions& o) {
                                               return (*step)(c, o);
                                             },
                                             .uploads_dir = Uploads().string(),
                                             .models_dir = Models().string(),
                                         });
    // Runs in the same task group as the images, so Finish waits for the title as well. It gets
    // db_ even when the image service under test is given no database.
    topics_ = std::make_shared<topic::TopicService>(
        db_, &sink_, topic::TopicServiceOptions{.tasks = &tasks_, .time = &clock_, .update_delay = {}});
    title_model_ = std::make_shared<ScriptedModel>();
    // One answer for one titling. Each Make builds a new model, so its call list starts empty.
    title_model_->AddResponse(orvane::Response{.content = {orvane::TextContent{.text = "Fox Title"}}});
    topics_->SetTitleModel(title_model_);
    svc->SetTopicService(topics_);
    return svc;
  }

  // Each task's rows in order, one text per task: "status/error/duration@updated_at" joined by " > ".
  std::vector<std::string> TaskHistories() {
    // The map collects each task's text, and the separate list keeps the order in which tasks
    // first appear. Map order would not do: as text, "id-10" sorts before "id-2".
    std::map<std::string, std::string> by_id;
    std::vector<std::string> order;
    // Sorting by seq keeps the order of writing even when several rows carry the same time. A NULL
    // error reads "-" and a NULL duration reads -1.
    auto st = Svc().DB()->Query(ctx_, "SELECT id, status, coalesce(error, '-'), coalesce(duration, -1), updated_at "
                                      "FROM task_log ORDER BY seq",
                                {}, [&](const database::Row& r) -> base::Result<bool> {
                                  std::string id = r.Text(0);
                                  if (!by_id.count(id)) order.push_back(id);
                                  std::string& h = by_id[id];
                                  if (!h.empty()) h += " > ";
                                  // A success row with duration 100 written at kT0 + 100 becomes
                                  // "success/-/100@100".
                                  h += fmt::format("{}/{}/{}@{}", r.Text(1), r.Text(2), r.Int64(3), r.Int64(4) - kT0);
                                  return true;
                                });
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> out;
    for (const auto& id : order) out.push_back(by_id[id]);
    return out;
  }
  // Returns the first column of each row as text. Queries that can meet NULL turn it into "-"
  // themselves.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto st = Svc().DB()->Query(ctx_, sql, {}, [&](const database::Row& r) -> base::Result<bool> {
      out.push_back(r.Text(0));
      return true;
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return out;
  }
  std::set<std::string> UploadNames() {
    std::set<std::string> out;
    // With the error code, a missing uploads folder gives an empty set instead of an exception;
    // cases that draw nothing rely on this.
    std::error_code ec;
    for (fs::directory_iterator it(Uploads(), ec), end; !ec && it != end; it.increment(ec)) {
      out.insert(it->path().filename().string());
    }
    return out;
  }
  // Call this before reading results, since CreateImage returns before the images are drawn. The
  // group can take new tasks afterwards, as the loop in Scenarios needs.
  void Finish() { EXPECT_TRUE(tasks_.Join(std::chrono::seconds(30)).empty()); }

  std::shared_ptr<database::Service> db_;
  ThreadClock clock_;
  base::TaskGroup tasks_;
  testkit::RecordingSink sink_;
  std::shared_ptr<topic::TopicService> topics_;
  std::shared_ptr<ScriptedModel> title_model_;
  int ids_ = 0;
};

// The asset JSON exactly as stored. It is compared as text, so the key order matters: height comes
// before width, and the arguments below follow that order. The doubled braces are fmt's escape for
// single ones.
std::string Asset(const std::string& file, std::int64_t w, std::int64_t h) {
  const std::string url = "/files/uploads/" + file;
  return fmt::format(R"({{"height":{},"originalUrl":"{}","thumbnailUrl":"{}","type":"image","url":"{}","width":{}}})",
                     h, url, url, url, w);
}

// Runs a table of requests through one database. An expectation left out of a case means that
// nothing of that kind may exist afterwards.
TEST_F(ImageServiceTest, Scenarios) {
  const std::string e4 = "remote down";
  struct Case {
    std::string name;
    CreateImageRequest request;
    Script script{};
    std::string want_error{};  // CreateImage's error; then nothing is written
    std::string want_config{};
    std::string want_batch_size{};  // "width height ratio" as stored, NULL as "-"
    std::vector<std::string> want_tasks{};
    std::vector<std::string> want_assets{};  // per generation in insertion order; "-" for NULL
    int want_file_rows = 0;
    int want_global_rows = 0;
    std::set<std::string> want_uploads{};
    std::function<void(ImageServiceTest&)> setup{};
    bool no_db = false;
  };
  // Seed is set to 0 on purpose: a set optional is written as "seed":0, while an unset one is left
  // out of the config. Size stays empty and is left out too.
  const CreateImageRequest three{.GenerationTopicId = "g1", .Provider = "pelto", .Model = "m", .ImageNum = 3,
                                 .Params = {.Prompt = "a fox", .Width = 512, .Height = 768, .AspectRatio = "2:3",
                                            .Seed = 0}};
  const std::string three_config = R"({"prompt":"a fox","width":512,"height":768,"aspectRatio":"2:3","seed":0})";
  // How each history begins: CreateImage writes the row on the test's thread, whose offset is 0,
  // before a duration or error exists.
  const std::string pending = "pending/-/-1@0";
  // The expected times follow from (index + 1) * 100 ms an attempt. Slot 0 succeeding on its third
  // attempt ends at 300, and slot 1 failing four times ends at 800 with the last error kept. The
  // "throw" script has one entry, so a second attempt would succeed; the expected error shows that
  // an exception ends the slot without a retry, and without a duration.
  const Case cases[] = {
      {.name = "three images, all succeed",
       .request = three,
       .want_config = three_config,
       .want_batch_size = "512 768 2:3",
       .want_tasks = {pending + " > processing/-/-1@0 > success/-/100@100",
                      pending + " > processing/-/-1@0 > success/-/200@200",
                      pending + " > processing/-/-1@0 > success/-/300@300"},
       .want_assets = {Asset("gen_id-1_0.png", 512, 768), Asset("gen_id-1_1.png", 512, 768),
                       Asset("gen_id-1_2.png", 512, 768)},
       .want_file_rows = 3,
       .want_global_rows = 3,
       .want_uploads = {"gen_id-1_0.png", "gen_id-1_1.png", "gen_id-1_2.png"}},
      {.name = "the second fails on all four attempts and stays failed",
       .request = three,
       .script = {{1, {"a1", "a2", "a3", e4}}},
       .want_config = three_config,
       .want_batch_size = "512 768 2:3",
       .want_tasks = {pending + " > processing/-/-1@0 > success/-/100@100",
                      pending + " > processing/-/-1@0 > error/" + e4 + "/800@800",
                      pending + " > processing/-/-1@0 > success/-/300@300"},
       .want_assets = {Asset("gen_id-1_0.png", 512, 768), "-", Asset("gen_id-1_2.png", 512, 768)},
       .want_file_rows = 2,
       .want_global_rows = 2,
       .want_uploads = {"gen_id-1_0.png", "gen_id-1_2.png"}},
      {.name = "a later attempt succeeds",
       .request = {.GenerationTopicId = "g1", .ImageNum = 1, .Params = {.Prompt = "p"}},
       .script = {{0, {"x", "y"}}},
       .want_config = R"({"prompt":"p"})",
       .want_batch_size = "- - -",
       .want_tasks = {pending + " > processing/-/-1@0 > success/-/300@300"},
       .want_assets = {Asset("gen_id-1_0.png", 0, 0)},
       .want_file_rows = 1,
       .want_global_rows = 1,
       .want_uploads = {"gen_id-1_0.png"}},
      {.name = "all fail",
       .request = {.GenerationTopicId = "g1", .ImageNum = 2, .Params = {.Prompt = "p"}},
       .script = {{0, {"a", "b", "c", "d"}}, {1, {"a", "b", "c", "d"}}},
       .want_config = R"({"prompt":"p"})",
       .want_batch_size = "- - -",
       .want_tasks = {pending + " > processing/-/-1@0 > error/d/400@400",
                      pending + " > processing/-/-1@0 > error/d/800@800"},
       .want_assets = {"-", "-"}},
      {.name = "no images: the batch row only",
       .request = {.GenerationTopicId = "g1", .ImageNum = 0, .Params = {.Prompt = "p", .AspectRatio = ""}},
       .want_config = R"({"prompt":"p"})",
       .want_batch_size = "- - -"},
      {.name = "an exception inside an image task",
       .request = {.GenerationTopicId = "g1", .ImageNum = 2, .Params = {.Prompt = "p", .Width = 64, .Height = 32}},
       .script = {{1, {"throw"}}},
       .want_config = R"({"prompt":"p","width":64,"height":32})",
       .want_batch_size = "64 32 -",
       .want_tasks = {pending + " > processing/-/-1@0 > success/-/100@100",
                      pending + " > processing/-/-1@0 > error/panic: scripted crash/-1@200"},
       .want_assets = {Asset("gen_id-1_0.png", 64, 32), "-"},
       .want_file_rows = 1,
       .want_global_rows = 1,
       .want_uploads = {"gen_id-1_0.png"}},
      {.name = "no model file",
       .request = three,
       .want_error = "no SD model found",
       .setup = [](ImageServiceTest& t) { fs::remove_all(t.Models() / "model.gguf"); }},
      {.name = "a model only in a subfolder",
       .request = three,
       .want_error = "no SD model found",
       .setup =
           [](ImageServiceTest& t) {
             // The loop adds model.gguf before setup runs, so it has to go first. What remains
             // must not count as a model: one file lies in a subfolder, the other has an
             // unsupported extension.
             fs::remove_all(t.Models() / "model.gguf");
             t.AddModel("sub/model.safetensors");
             t.AddModel("notes.txt");
           }},
      {.name = "database absent", .request = three, .want_error = "database service not initialized", .no_db = true},
      {.name = "unknown topic",
       .request = {.GenerationTopicId = "nope", .ImageNum = 1, .Params = {.Prompt = "p"}},
       .want_error = "failed to find generation topic: sql: no rows in result set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so the previous rows go and the title is put back; otherwise
    // an old "Fox Title" could satisfy the title check. Deleting tasks adds nothing to task_log,
    // whose triggers fire on insert and update.
    Exec("DELETE FROM generations; DELETE FROM generation_batches; DELETE FROM async_tasks; DELETE FROM files; "
         "DELETE FROM global_files; DELETE FROM task_log; UPDATE generation_topics SET title = 'Old';");
    fs::remove_all(Uploads());
    AddModel("model.gguf");
    // Restarting the ids makes the batch "id-1" in each case, which the expected file names depend
    // on.
    ids_ = 0;
    // Resets the test thread's clock. A task thread has its own offset, which starts at 0.
    tl_offset_ms = 0;
    if (c.setup) c.setup(*this);
    auto step = std::make_shared<ScriptedStep>(c.script, "");
    auto svc = Make(step, c.no_db ? nullptr : db_);
    // The sink lives as long as the fixture and keeps the events of earlier cases, so the checks
    // compare against this count.
    const std::size_t events_before = sink_.Events().size();
    auto st = svc->CreateImage(ctx_, c.request);
    Finish();
    // These errors must come before the first write: no row, no file, no attempt and no event may
    // be left behind.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
      EXPECT_EQ(Count("SELECT count(*) FROM generation_batches"), 0);
      EXPECT_EQ(Count("SELECT count(*) FROM async_tasks"), 0);
      EXPECT_EQ(Count("SELECT count(*) FROM generations"), 0);
      EXPECT_TRUE(UploadNames().empty());
      EXPECT_TRUE(step->models().empty());
      EXPECT_EQ(sink_.Events().size(), events_before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Column("SELECT config FROM generation_batches"), std::vector<std::string>{c.want_config});
    EXPECT_EQ(Column("SELECT coalesce(width, '-') || ' ' || coalesce(height, '-') || ' ' || coalesce(ratio, '-') "
                     "FROM generation_batches"),
              std::vector<std::string>{c.want_batch_size});
    EXPECT_EQ(TaskHistories(), c.want_tasks);
    // Sorting by id gives slot order while the generated ids have one digit. A batch takes one id
    // and each image two, so four images end at id-9; with a fifth, "id-10" would sort before
    // "id-2".
    EXPECT_EQ(Column("SELECT coalesce(asset, '-') FROM generations ORDER BY id"), c.want_assets);
    // Holds for the cases with Seed = 0 as well: the requested seed appears in the batch's config
    // and not in the generation rows.
    EXPECT_EQ(Count("SELECT count(*) FROM generations WHERE seed IS NOT NULL"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM files"), c.want_file_rows);
    EXPECT_EQ(Count("SELECT count(*) FROM global_files"), c.want_global_rows);
    // Counts generations whose whole chain to the file and the global file has the expected
    // values. One wrong column drops a row from the join and makes the count too small.
    EXPECT_EQ(Count("SELECT count(*) FROM generations g JOIN files f ON f.id = g.file_id "
                    "JOIN global_files gf ON gf.hash_id = f.file_hash WHERE f.url = '/files/uploads/' || f.name "
                    "AND gf.file_type = 'image/png' AND f.source = 'ImageGeneration' AND f.metadata = '{}' "
                    "AND gf.creator = 'default' AND length(gf.hash_id) = 64 AND f.size = gf.size"),
              c.want_file_rows);
    EXPECT_EQ(UploadNames(), c.want_uploads);
    // Every image asks the fallback models, never the batch's own model.
    for (const auto& m : step->models()) EXPECT_EQ(m, "gemini-2.5-flash");
    // The topic is titled from the prompt.
    auto events = sink_.Events();
    // Exactly one new event, the retitled topic: finishing or failing images must not add any.
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().name, "generation:topic:updated");
    EXPECT_EQ(events.back().payload, R"({"topic_id":"g1","title":"Fox Title"})");
    EXPECT_EQ(Column("SELECT title FROM generation_topics WHERE id = 'g1'"), std::vector<std::string>{"Fox Title"});
    // ... from the batch's own prompt.
    const auto calls = title_model_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The title model gets two messages, and the second carries the batch's prompt as a "user:
    // ..." line.
    ASSERT_EQ(calls[0].prompt.size(), 2u);
    EXPECT_EQ(std::get<orvane::TextPart>(calls[0].prompt[1].content[0]).text, "user: " + c.request.Params.Prompt + "\n");
  }
}

TEST_F(ImageServiceTest, ThePlaceholdersFollowInsertionOrderAndTheImageFiles) {
  AddModel("b.gguf");
  AddModel("A.CKPT");
  auto step = std::make_shared<ScriptedStep>(Script{}, "");
  auto svc = Make(step, db_);
  // "A.CKPT" comes before "b.gguf" in name order, and its upper-case extension is accepted.
  EXPECT_EQ(svc->GetFirstAvailableModel(), (Models() / "A.CKPT").string());
  ASSERT_TRUE(svc->CreateImage(ctx_, {.GenerationTopicId = "g1", .ImageNum = 4, .Params = {.Prompt = "p"}}));
  Finish();
  // Index i's file holds index i's image.
  for (int i = 0; i < 4; ++i) {
    // The slots are drawn at the same time and may finish in any order, so the content is what
    // shows that each file belongs to its index.
    std::ifstream in(Uploads() / fmt::format("gen_id-1_{}.png", i));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "image " + std::to_string(i));
  }
  EXPECT_EQ(Column("SELECT f.name FROM generations g JOIN files f ON f.id = g.file_id ORDER BY g.id"),
            (std::vector<std::string>{"gen_id-1_0.png", "gen_id-1_1.png", "gen_id-1_2.png", "gen_id-1_3.png"}));
}

// Equal bytes give equal hashes, so the second image finds the global file already there. Both
// slots must still succeed, each with a file row of its own.
TEST_F(ImageServiceTest, IdenticalImagesShareOneGlobalFile) {
  AddModel("model.gguf");
  auto step = std::make_shared<ScriptedStep>(Script{}, "same bytes");
  auto svc = Make(step, db_);
  ASSERT_TRUE(svc->CreateImage(ctx_, {.GenerationTopicId = "g1", .ImageNum = 2, .Params = {.Prompt = "p"}}));
  Finish();
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM global_files"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM async_tasks WHERE status = 'success'"), 2);
}

TEST_F(ImageServiceTest, AFailedPlaceholderInsertKeepsTheEarlierRows) {
  AddModel("model.gguf");
  // The first insert sees an empty table and passes; the second sees one row and is aborted, which
  // undoes that statement alone.
  Exec("CREATE TRIGGER fail_second BEFORE INSERT ON generations WHEN (SELECT count(*) FROM generations) >= 1 "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  auto step = std::make_shared<ScriptedStep>(Script{}, "");
  auto svc = Make(step, db_);
  auto st = svc->CreateImage(ctx_, {.GenerationTopicId = "g1", .ImageNum = 3, .Params = {.Prompt = "p"}});
  Finish();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to create generation record: "));
  EXPECT_THAT(st.error().message(), HasSubstr("injected failure"));
  EXPECT_EQ(Count("SELECT count(*) FROM generation_batches"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM generations"), 1);
  // Two, because the second slot's task row is written before its generation row fails, and the
  // third slot is never reached. Earlier rows are not rolled back, and no drawing starts.
  EXPECT_EQ(Count("SELECT count(*) FROM async_tasks WHERE status = 'pending'"), 2);
  EXPECT_TRUE(step->models().empty());
  EXPECT_TRUE(UploadNames().empty());
}

// Shutdown cancels the group: the running attempt ends with the context's error, its slot
// ends "error" rather than "processing", and the group is joined.
TEST_F(ImageServiceTest, CancellingTheTaskGroupEndsTheSlotAtError) {
  AddModel("model.gguf");
  // The script blocks once, so a second attempt would succeed. The single attempt counted below
  // therefore shows that cancelling also stops the retries.
  auto step = std::make_shared<ScriptedStep>(Script{{0, {"block"}}}, "");
  auto svc = Make(step, db_);
  ASSERT_TRUE(svc->CreateImage(ctx_, {.GenerationTopicId = "g1", .ImageNum = 1, .Params = {.Prompt = "p"}}));
  // Cancelling before the attempt runs would test a different path, so the test waits until the
  // step is inside its wait.
  ASSERT_TRUE(step->WaitBlocked());
  tasks_.Cancel();
  Finish();
  // The duration is 100 because the step moves the clock before it blocks; the real waiting time
  // is not counted. The final row has to be written although the context is already cancelled.
  EXPECT_EQ(TaskHistories(),
            std::vector<std::string>{"pending/-/-1@0 > processing/-/-1@0 > error/context canceled/100@100"});
  EXPECT_EQ(step->attempts()[0], 1);
  EXPECT_EQ(Count("SELECT count(*) FROM files"), 0);
}

TEST_F(ImageServiceTest, BindsTheEngineOperationsUnderItsName) {
  binder::Binder b;
  auto svc = Make(std::make_shared<ScriptedStep>(Script{}, ""), db_);
  BindImageService(b, svc.get());
  std::set<std::string> names;
  // The names are compared without calling a method, so the null engine does not matter here.
  // Further bound methods would not fail the test, but a missing one does.
  for (const auto& m : b.Methods()) names.insert(m.name);
  for (const char* m : {"AutoDownloadRecommendedModel", "CheckInstalledModels", "CheckInstalledModelsUnified",
                        "Cleanup", "CreateImage", "CreateImageWithOptions", "GetFirstAvailableModel", "GetModelPath",
                        "GetModelsPath", "InitializeInBackground", "IsStableDiffusionInstalled", "VerifyChecksum"}) {
    EXPECT_TRUE(names.count(std::string("pelto/image.Service.") + m)) << m;
  }
}

}  // namespace
}  // namespace pelto::image
