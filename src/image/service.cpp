/*
 * Creates batches of images in the background and keeps their database rows in step with the
 * outcome. CreateImage writes a batch with a pending task and a generation row for each image,
 * then returns while a task group runs the batch. The batch task starts one task per image, which
 * tries several models and, on success, records the saved file. Progress reaches the caller
 * through the task rows, not the return value. The shared state is held by those tasks as well as
 * by the service. The remaining methods pass calls on to the image engine.
 */
#include "image/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"
#include "binder/binder.h"
#include "database/sqlite.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "tarvik/tarvik.h"
#include "topic/topic.h"

namespace pelto::image {

namespace fs = std::filesystem;
namespace gen = database::generated;
using stablediffusion::GenerationOptions;

// What the service and its background tasks have in common. Tasks hold it by shared pointer, so it
// outlives the service object while a batch is still running. The constructor fills it in;
// afterwards only the topic service is replaced, and that is why it alone has a lock.
struct Service::State {
  std::shared_ptr<stablediffusion::StableDiffusion> engine;
  std::shared_ptr<database::Service> db;
  // Not owned, like the time source: both must outlive the work that uses this state.
  base::TaskGroup* tasks = nullptr;
  const base::TimeSource* time = nullptr;
  std::function<std::string()> new_id;
  GenerateStep generate;
  std::string uploads_dir;
  std::string models_dir;

  // Mutable so that the const reader below can lock it.
  mutable base::Mutex mu;
  std::shared_ptr<topic::TopicService> topics PELTO_GUARDED_BY(mu);

  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time->Now().time_since_epoch()).count();
  }
  // Hands out its own reference, so the caller can use the topic service after the lock is
  // released even if a new one is set meanwhile.
  std::shared_ptr<topic::TopicService> Topics() const {
    base::MutexLock lock(mu);
    return topics;
  }
};

namespace {

// Database calls use this context and not the task's own, so that an outcome can still be written
// after the task has been cancelled.
const base::Ctx& Background() {
  static const base::Ctx ctx = base::Ctx::Background();
  return ctx;
}

// Text gives a present value even for an empty string, while OptText turns an empty string into a
// null. Use the first where empty is a real value and the second where it means not given.
database::NullString Text(std::string s) { return {.String = std::move(s), .Valid = true}; }
database::NullString OptText(const std::string& s) { return {.String = s, .Valid = !s.empty()}; }
database::NullInt64 OptInt(std::optional<std::int64_t> v) { return {.Int64 = v.value_or(0), .Valid = v.has_value()}; }

// The name depends only on the batch and the zero-based index, so repeated attempts for one image
// write to the same path: image 0 of batch "b" is "gen_b_0.png".
std::string FileName(const std::string& batch_id, std::int64_t index) {
  return fmt::format("gen_{}_{}.png", batch_id, index);
}

// The outcome of one batch's image tasks.
struct BatchRun {
  // Guards the fields below, which are changed by the image tasks and by the batch task that
  // starts them.
  base::Mutex mu;
  base::CondVar done;
  // Image tasks that have been handed out and not yet finished; the batch task waits for zero.
  std::int64_t running PELTO_GUARDED_BY(mu) = 0;
  std::vector<std::int64_t> failed PELTO_GUARDED_BY(mu);
  std::string first_saved PELTO_GUARDED_BY(mu);
};

// The asset of a saved image: keys sorted.
std::string AssetJson(const std::string& url, std::int64_t width, std::int64_t height) {
  // The full image and the thumbnail share one URL, as no smaller copy is made here. Width and
  // height are the requested values, so they are 0 when the request left them out.
  std::map<std::string, base::Json> asset{{"height", height}, {"originalUrl", url}, {"thumbnailUrl", url},
                                          {"type", "image"},  {"url", url},         {"width", width}};
  return base::Dump(base::ToJson(asset));
}

// Writes a new state for one image task. Failure is logged and not returned, so a status that
// cannot be saved does not stop the image work. An empty ID means there is no row to update.
void SetTask(const Service::State& s, const std::string& task_id, const std::string& status,
             database::NullString error, database::NullInt64 duration, std::string_view failure_log) {
  if (task_id.empty()) return;
  auto r = s.db->Queries().UpdateAsyncTask(Background(), gen::UpdateAsyncTaskParams{
                                                            .Status = Text(status),
                                                            .Error = std::move(error),
                                                            .Duration = duration,
                                                            .UpdatedAt = s.NowMs(),
                                                            .ID = task_id,
                                                        });
  if (!r) logger::Printf("{}{}", failure_log, r.error().message());
}

// Records a saved image: it measures and hashes the file, adds the file rows, links them to the
// generation and then marks the task as successful. The order matters, because a reader that sees
// "success" must find the generation already pointing at its file. A failed step returns before
// that mark is written.
base::Status UpdateGenerationWithFile(const Service::State& s, const gen::Generation& row, const std::string& path,
                                      const std::string& file_name, const GenerationOptions& options,
                                      const std::string& task_id, std::int64_t start_ms) {
  // With the error code argument a missing file is reported here instead of being thrown.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    logger::Printf("[Background] ERROR: Failed to stat file: {}", ec.message());
    return base::Fail(base::Errorf("failed to stat file: {}", base::Error(ec.message())));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logger::Printf("[Background] ERROR: Failed to open file for hashing: open {}", path);
    return base::Fail(base::Errorf("failed to open file for hashing: {}", base::Error("open " + path)));
  }
  auto hash = tarvik::NewSHA256();
  // The file is hashed in pieces of 64 KiB, so memory use does not grow with the image.
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // Reaching the end also ends the loop, but it does not set the bad bit; only a real read error
    // does.
    if (in.bad()) {
      logger::Printf("[Background] ERROR: Failed to hash file: read {}", path);
      return base::Fail(base::Errorf("failed to hash file: {}", base::Error("read " + path)));
    }
    // The last read usually comes up short and still delivers bytes, so the count decides what is
    // hashed, not the stream's state.
    if (in.gcount() > 0) hash->Write(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  std::string hex;
  // Two digits per byte, with a leading zero: the byte 10 becomes "0a". Without the padding,
  // different hashes could give the same text.
  for (unsigned char c : hash->Sum()) hex += fmt::format("{:02x}", c);
  const std::string url = "/files/uploads/" + file_name;
  auto& q = s.db->Queries();

  // Global files are keyed by content hash, so a picture that is already known is not added again.
  // Other lookup errors do not lead to an insert, and a failed insert is only a warning.
  if (auto existing = q.GetGlobalFile(Background(), hex); !existing && existing.error().Is(database::kErrNoRows)) {
    auto created = q.CreateGlobalFile(Background(), gen::CreateGlobalFileParams{
                                                        .HashID = hex,
                                                        .FileType = "image/png",
                                                        .Size = static_cast<std::int64_t>(size),
                                                        .Url = url,
                                                        .Metadata = {},
                                                        .Creator = Text("default"),
                                                    });
    if (!created) logger::Printf("[Background] Warning: failed to create global file: {}", created.error().message());
  }
  // Unlike the global entry, this row is created for each saved image, even when the content is
  // already known. Its ID is what the generation will refer to.
  auto file = q.CreateFile(Background(), gen::CreateFileParams{
                                             .FileType = "image/png",
                                             .FileHash = Text(hex),
                                             .Name = file_name,
                                             .Size = static_cast<std::int64_t>(size),
                                             .Url = url,
                                             .Source = Text("ImageGeneration"),
                                             .Metadata = Text("{}"),
                                         });
  if (!file) {
    logger::Printf("[Background] ERROR: Failed to create file record: {}", file.error().message());
    return base::Fail(base::Errorf("failed to create file record: {}", file.error()));
  }
  auto updated = q.UpdateGeneration(Background(), gen::UpdateGenerationParams{
                                                      .AsyncTaskID = OptText(task_id),
                                                      .FileID = Text(file->ID),
                                                      .Asset = Text(AssetJson(url, options.Width, options.Height)),
                                                      .UpdatedAt = s.NowMs(),
                                                      .ID = row.ID,
                                                  });
  if (!updated) {
    logger::Printf("[Background] ERROR: Failed to update generation: {}", updated.error().message());
    return base::Fail(base::Errorf("failed to update generation: {}", updated.error()));
  }
  // Reached only after the generation row was updated. The duration runs from the start of the
  // first attempt and so includes failed attempts and hashing.
  SetTask(s, task_id, "success", {}, {.Int64 = s.NowMs() - start_ms, .Valid = true},
          "[Background] ERROR: Failed to update task to success: ");
  logger::Printf("[Background] Successfully updated generation {} with file {}", row.ID, file_name);
  return base::Ok();
}

// One image slot: up to four attempts, then its rows.
void GenerateOne(const base::Ctx& ctx, const Service::State& s, BatchRun& run, const std::string& batch_id,
                 std::int64_t index, std::int64_t count, const gen::Generation& row, const GenerationOptions& options) {
  const std::string task_id = row.AsyncTaskID.Valid ? row.AsyncTaskID.String : std::string();
  const std::int64_t start = s.NowMs();
  // Marks the task before the slow work starts, so that a reader can tell a running image from a
  // waiting one.
  SetTask(s, task_id, "processing", {}, {}, "[Background] ERROR: Failed to update task status to processing: ");
  logger::Printf("[Background] Generating image {}/{}", index + 1, count);
  const std::string file_name = FileName(batch_id, index);
  const std::string path = (fs::path(s.uploads_dir) / file_name).string();

  base::Status last = base::Ok();
  for (int k = 0; k < kAttempts; ++k) {
    // The starting model shifts with the index, which spreads a batch over the models, and further
    // attempts go round the list. With four entries, image 5 starts at 5 % 4 = 1 and then tries 2,
    // 3 and 0.
    const std::string model(kFallbackModels[((index % kAttempts) + k) % kAttempts]);
    logger::Printf("[Background] Image {}: Attempt {}/{} using model: {}", index, k + 1, kAttempts, model);
    // A fresh copy for each attempt; the caller's options keep their own model and path.
    GenerationOptions attempt = options;
    attempt.OutputPath = path;
    attempt.Model = model;
    last = s.generate(ctx, attempt);
    if (last) {
      logger::Printf("[Background] Image {}: Success with model {}", index, model);
      break;
    }
    logger::Printf("[Background] Image {}: Failed with model {}: {}", index, model, last.error().message());
    // Shutdown: the remaining attempts would end the same way.
    if (ctx.done()) break;
  }
  {
    // The lock covers the shared record alone and is released before the hashing and database work
    // below, so images do not hold each other up.
    base::MutexLock lock(run.mu);
    if (!last) {
      logger::Printf("[Background] Remote generation failed for image {}: {}", index, last.error().message());
      run.failed.push_back(index);
    } else {
      logger::Printf("[Background] Image {} generated successfully", index);
      if (run.first_saved.empty()) run.first_saved = path;
    }
  }
  // The picture exists at this point, so an error while recording it is logged and does not lead
  // to another attempt.
  if (last) {
    if (auto st = UpdateGenerationWithFile(s, row, path, file_name, options, task_id, start); !st) {
      logger::Printf("[Background] ERROR: Failed to update generation with file: {}", st.error().message());
    }
  } else {
    // The task keeps the message of the last attempt; messages of earlier ones are found in the
    // log.
    SetTask(s, task_id, "error", Text(last.error().message()), {.Int64 = s.NowMs() - start, .Valid = true},
            "[Background] ERROR: Failed to update task with error: ");
  }
}

// Asks the topic service for a new title based on the batch's prompt. It is an extra, so failures
// and exceptions end in the log and do not touch the images.
void TitleTask(const Service::State& s, const std::shared_ptr<topic::TopicService>& topics,
               const std::string& batch_id) {
  try {
    auto batch = s.db->Queries().GetGenerationBatch(Background(), batch_id);
    if (!batch) {
      logger::Printf("[Background] Warning: Failed to fetch batch for title update: {}", batch.error().message());
      return;
    }
    if (batch->GenerationTopicID.empty()) return;
    logger::Printf("[Background] Triggering topic title update for topic {}", batch->GenerationTopicID);
    // The limit is set on the background context, so this call is bounded by time and not by the
    // cancelling of the task it runs in.
    auto [ctx, cancel] = base::WithTimeout(Background(), kTitleLimit);
    auto st = topics->UpdateGenerationTopicTitleFromPrompt(ctx, batch->GenerationTopicID, batch->Prompt);
    if (!st) logger::Printf("[Background] Warning: Failed to update topic title: {}", st.error().message());
    cancel();
  } catch (const std::exception& e) {
    logger::Printf("❌ [PANIC] Topic title update panic recovered: {}", e.what());
  } catch (...) {
    logger::Printf("❌ [PANIC] Topic title update panic recovered: unknown exception");
  }
}

// The body of the batch task: it prepares the folder, matches rows to image numbers, starts the
// title and image tasks, and waits until the image tasks are finished.
void GenerateBatch(const base::Ctx& ctx, const std::shared_ptr<Service::State>& s, const std::string& batch_id,
                   std::int64_t count, const std::vector<std::string>& generation_ids,
                   const GenerationOptions& options) {
  std::error_code ec;
  fs::create_directories(s->uploads_dir, ec);
  // Sets the mode explicitly, because the one given at creation depends on the process's umask.
  if (!ec) ::chmod(s->uploads_dir.c_str(), 0755);
  if (ec) {
    logger::Printf("[Background] ERROR: Failed to create output directory: {}", ec.message());
    return;
  }
  logger::Printf("[Background] Starting background generation for batch {}", batch_id);
  auto listed = s->db->Queries().ListGenerations(Background(), batch_id);
  if (!listed) {
    logger::Printf("[Background] ERROR: Failed to list generations: {}", listed.error().message());
    return;
  }
  // The rows share one creation time; put them in the order CreateImage inserted them.
  std::vector<gen::Generation> rows = std::move(*listed);
  // The position of a row in the order of insertion. An ID that is not in the list gets the list's
  // size and therefore sorts behind the known ones.
  auto rank = [&](const gen::Generation& g) {
    auto it = std::find(generation_ids.begin(), generation_ids.end(), g.ID);
    return it - generation_ids.begin();
  };
  // The position after sorting becomes the image index, which decides the file name and the first
  // model tried. A stable sort keeps the listed order among rows of equal rank.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });

  if (auto topics = s->Topics()) {
    // Runs as a task of its own, so a slow title does not delay the images. It holds the state and
    // the topic service by shared pointer, since the batch task may finish first.
    s->tasks->Go("image title " + batch_id, [s, topics, batch_id](const base::Ctx&) { TitleTask(*s, topics, batch_id); });
  }
  if (static_cast<std::int64_t>(rows.size()) != count) {
    logger::Printf("[Background] WARNING: Expected {} generations, got {}", count, rows.size());
  }

  // Shared with the image tasks, whose stored functions hold references of their own.
  auto run = std::make_shared<BatchRun>();
  for (std::int64_t i = 0; i < count; ++i) {
    // With fewer rows than expected, the images that have a row still go ahead and the other
    // indexes are passed over.
    if (i >= static_cast<std::int64_t>(rows.size())) {
      logger::Printf("[Background] ERROR: No generation record for index {}", i);
      continue;
    }
    const gen::Generation row = rows[static_cast<std::size_t>(i)];
    {
      // Counted before the task is started: a quick task could otherwise finish and subtract
      // first, or the wait below could see zero while work is still pending.
      base::MutexLock lock(run->mu);
      ++run->running;
    }
    // Captures by value what lasts only for this loop pass, such as the row and the index. The
    // context comes from the task group when the task runs.
    auto body = [s, run, batch_id, i, count, row, options](const base::Ctx& task_ctx) {
      // Exceptions are caught inside the task so that the countdown below is reached in every
      // case; without it the batch would wait forever.
      try {
        GenerateOne(task_ctx, *s, *run, batch_id, i, count, row, options);
      } catch (const std::exception& e) {
        logger::Printf("❌ [PANIC] Image generation panic recovered for index {}: {}", i, e.what());
        base::MutexLock lock(run->mu);
        run->failed.push_back(i);
        // The slot failed: it says so rather than staying "processing".
        if (row.AsyncTaskID.Valid) {
          SetTask(*s, row.AsyncTaskID.String, "error", Text(std::string("panic: ") + e.what()), {},
                  "[Background] ERROR: Failed to update task with error: ");
        }
      } catch (...) {
        logger::Printf("❌ [PANIC] Image generation panic recovered for index {}: unknown exception", i);
        base::MutexLock lock(run->mu);
        run->failed.push_back(i);
        if (row.AsyncTaskID.Valid) {
          SetTask(*s, row.AsyncTaskID.String, "error", Text("panic: unknown exception"), {},
                  "[Background] ERROR: Failed to update task with error: ");
        }
      }
      // The lock taken in a catch block has ended with that block, so locking again here does not
      // deadlock. The count and the signal are changed together under the lock, so the waiting
      // batch cannot miss the last one.
      base::MutexLock lock(run->mu);
      --run->running;
      run->done.notify_all();
    };
    if (!s->tasks->Go(fmt::format("image {} of batch {}", i, batch_id), body)) {
      // The group is shutting down: the slot ends as a cancelled attempt would.
      const base::Error err = ctx.err().value_or(base::Error(base::kErrCanceled));
      {
        // The body will not run, so its part of the bookkeeping is done here; leaving the count
        // raised would block the wait below.
        base::MutexLock lock(run->mu);
        --run->running;
        run->failed.push_back(i);
      }
      if (row.AsyncTaskID.Valid) {
        // A duration of 0 is stored as a real value, because the attempt did not begin.
        SetTask(*s, row.AsyncTaskID.String, "error", Text(err.message()), {.Int64 = 0, .Valid = true},
                "[Background] ERROR: Failed to update task with error: ");
      }
    }
  }
  {
    base::MutexLock lock(run->mu);
    // The condition is checked before sleeping and after each wake-up, so this returns at once if
    // nothing was started and is not fooled by a signal from an earlier image.
    run->done.wait(lock, [&]() PELTO_REQUIRES(run->mu) { return run->running == 0; });
  }
  logger::Printf("[Background] All parallel generations completed for batch {}", batch_id);
}

}  // namespace

// Goes by the end of the name and ignores case, so "Model.GGUF" passes; the content of the file is
// not examined.
bool IsSupportedModelFormat(std::string_view file_name) {
  const std::string lower = base::ToLower(file_name);
  for (std::string_view ext : {".ckpt", ".safetensors", ".pt", ".bin", ".gguf"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

// Gives the full path of the first supported model file in name order, or an empty string when
// there is none or the folder cannot be read. Subfolders are not searched.
std::string FirstAvailableModel(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The forms with an error code are used for opening and for stepping, so a missing folder does
  // not throw. An error part-way also ends the loop and discards the names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return {};
  // A directory lists its entries in no fixed order, so sorting makes the choice repeatable. The
  // comparison is by byte, which puts "Z.bin" before "a.bin".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (IsSupportedModelFormat(name)) return (fs::path(dir) / name).string();
  }
  return {};
}

// Fills the state and puts defaults in place of options that were left empty: the system clock,
// random IDs, the engine as the generating step and the standard folders. Passing them in lets a
// caller replace these parts.
Service::Service(std::shared_ptr<stablediffusion::StableDiffusion> engine, std::shared_ptr<database::Service> db,
                 ServiceOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.engine = std::move(engine);
  s.db = std::move(db);
  s.tasks = options.tasks;
  s.time = options.time ? options.time : &base::SystemTime();
  s.new_id = options.new_id ? std::move(options.new_id) : std::function<std::string()>(&base::NewUuid);
  s.generate = std::move(options.generate);
  if (!s.generate) {
    // The step keeps its own reference to the engine and does not refer back to the state; a state
    // holding a function that held the state would never be freed.
    std::shared_ptr<stablediffusion::StableDiffusion> e = s.engine;
    s.generate = [e](const base::Ctx& ctx, const GenerationOptions& o) -> base::Status {
      // A missing engine is reported when an image is requested, so the service can be built
      // without one.
      if (!e) return base::Fail("image engine not initialized");
      return e->CreateImageWithOptions(ctx, o);
    };
  }
  s.uploads_dir = options.uploads_dir.empty() ? (fs::path(paths::FileBase()) / "uploads").string() : options.uploads_dir;
  s.models_dir = options.models_dir.empty() ? paths::Models() : options.models_dir;
}

// Releases the service's reference to the state without waiting; a batch that is still running
// keeps the state through its own.
Service::~Service() = default;

// May be called while batches run. A batch reads the value once, when it starts its title task, so
// a later change affects later batches; a null pointer turns title updates off.
void Service::SetTopicService(std::shared_ptr<topic::TopicService> topics) {
  base::MutexLock lock(state_->mu);
  state_->topics = std::move(topics);
}

std::string Service::GetFirstAvailableModel() const { return FirstAvailableModel(state_->models_dir); }

// Checks what is needed, writes the rows for the batch and hands the slow work to the task group.
// Its errors concern this preparation alone; later failures appear in the task rows. The caller's
// context is not used, so cancelling the request does not stop the images.
base::Status Service::CreateImage(const base::Ctx&, const CreateImageRequest& request) {
  State& s = *state_;
  logger::Printf("[CreateImage] Starting image generation for topic: {}", request.GenerationTopicId);
  // Looked up before any row is written, so a request without a model leaves nothing in the
  // database.
  const std::string model_path = GetFirstAvailableModel();
  if (model_path.empty()) {
    logger::Printf("[CreateImage] ERROR: No SD model found");
    return base::Fail("no SD model found");
  }
  logger::Printf("[CreateImage] Using model: {}", model_path);
  logger::Printf("[CreateImage] Checking database service...");
  if (!s.db) {
    logger::Printf("[CreateImage] ERROR: Database service not initialized");
    return base::Fail("database service not initialized");
  }
  auto& q = s.db->Queries();
  // The topic must exist before a batch is attached to it; an unknown ID ends the request here.
  auto topic = q.GetGenerationTopic(Background(), request.GenerationTopicId);
  logger::Printf("[CreateImage] Fetching generation topic from DB...");
  if (!topic) {
    logger::Printf("[CreateImage] ERROR: Failed to find generation topic: {}", topic.error().message());
    return base::Fail(base::Errorf("failed to find generation topic: {}", topic.error()));
  }
  logger::Printf("[CreateImage] Topic found: {}", topic->ID);

  // One time for the whole request. The rows cannot be ordered by creation time as a result, which
  // is why the IDs are collected in order below.
  const std::int64_t now = s.NowMs();
  const std::string batch_id = s.new_id();
  const RuntimeImageGenParams& p = request.Params;
  logger::Printf("[CreateImage] Creating generation batch in DB...");
  // Stores the full parameters as JSON in addition to the separate columns, so settings without a
  // column of their own are kept as well. Missing sizes and an empty ratio become nulls.
  auto batch = q.CreateGenerationBatch(Background(), gen::CreateGenerationBatchParams{
                                                         .ID = batch_id,
                                                         .GenerationTopicID = request.GenerationTopicId,
                                                         .Provider = request.Provider,
                                                         .Model = request.Model,
                                                         .Prompt = p.Prompt,
                                                         .Width = OptInt(p.Width),
                                                         .Height = OptInt(p.Height),
                                                         .Ratio = OptText(p.AspectRatio),
                                                         .Config = Text(base::Dump(base::ToJson(p))),
                                                         .CreatedAt = now,
                                                         .UpdatedAt = now,
                                                     });
  if (!batch) {
    logger::Printf("[CreateImage] ERROR: Failed to create generation batch: {}", batch.error().message());
    return base::Fail(base::Errorf("failed to create generation batch: {}", batch.error()));
  }
  logger::Printf("[CreateImage] Batch created with ID: {}", batch_id);
  logger::Printf("[CreateImage] Creating placeholder records for {} images...", request.ImageNum);

  // Numbers missing from the request become 0 here, while the batch row keeps missing width and
  // height as nulls. The model path is the one found above; the model name is set later, per
  // attempt.
  const GenerationOptions options{
      .Prompt = p.Prompt,
      .ModelPath = model_path,
      .ImageUrl = p.ImageUrl,
      .ImageUrls = p.ImageUrls,
      .Width = p.Width.value_or(0),
      .Height = p.Height.value_or(0),
      .Size = p.Size,
      .AspectRatio = p.AspectRatio,
      .Steps = p.Steps.value_or(0),
      .Cfg = p.Cfg.value_or(0),
      .Strength = p.Strength.value_or(0),
      .Seed = p.Seed,
      .Quality = p.Quality,
      .SamplerName = p.SamplerName,
      .Scheduler = p.Scheduler,
  };
  std::vector<std::string> generation_ids;
  // A count of zero or less creates no image rows, and the batch then ends without starting an
  // image.
  for (std::int64_t i = 0; i < request.ImageNum; ++i) {
    // The task row is written first because the generation row refers to its ID.
    const std::string task_id = s.new_id();
    auto task = q.CreateAsyncTask(Background(), gen::CreateAsyncTaskParams{
                                                    .ID = task_id,
                                                    .Type = Text("image_generation"),
                                                    .Status = Text("pending"),
                                                    .Error = {},
                                                    .Duration = {},
                                                    .CreatedAt = now,
                                                    .UpdatedAt = now,
                                                });
    if (!task) {
      logger::Printf("[CreateImage] ERROR: Failed to create async task: {}", task.error().message());
      return base::Fail(base::Errorf("failed to create async task: {}", task.error()));
    }
    const std::string generation_id = s.new_id();
    auto generation = q.CreateGeneration(Background(), gen::CreateGenerationParams{
                                                           .ID = generation_id,
                                                           .GenerationBatchID = batch_id,
                                                           .AsyncTaskID = Text(task_id),
                                                           .FileID = {},
                                                           .Seed = {},
                                                           .Asset = {},
                                                           .CreatedAt = now,
                                                           .UpdatedAt = now,
                                                       });
    if (!generation) {
      logger::Printf("[CreateImage] ERROR: Failed to create generation record: {}", generation.error().message());
      return base::Fail(base::Errorf("failed to create generation record: {}", generation.error()));
    }
    // The position in this list is the image number that GenerateBatch restores after reading the
    // rows back.
    generation_ids.push_back(generation_id);
    logger::Printf("[CreateImage] Created placeholder for image {}/{} (task: {}, gen: {})", i + 1, request.ImageNum,
                   task_id, generation_id);
  }
  logger::Printf("[CreateImage] All placeholder records created, returning to frontend");
  std::shared_ptr<State> shared = state_;
  const std::int64_t count = request.ImageNum;
  // The function captures copies, since the request and these locals are gone once the call
  // returns, and it holds the state so that the service may be destroyed first. Without a task
  // group the condition stops before the call and the batch is not started.
  bool started = s.tasks != nullptr &&
                 s.tasks->Go("image batch " + batch_id, [shared, batch_id, count, generation_ids, options](const base::Ctx& c) {
                   GenerateBatch(c, shared, batch_id, count, generation_ids, options);
                 });
  if (!started) logger::Printf("[Background] ERROR: Failed to start generation for batch {}: shutting down", batch_id);
  return base::Ok();
}

// --- the engine's operations ---

namespace {
// The shared answer of the forwarding methods below when the service was built without an engine.
base::Status NoEngine() { return base::Fail("image engine not initialized"); }
}  // namespace

base::Status Service::AutoDownloadRecommendedModel(const base::Ctx& ctx) {
  return state_->engine ? state_->engine->AutoDownloadRecommendedModel(ctx) : NoEngine();
}
base::Result<std::vector<std::string>> Service::CheckInstalledModels() {
  // The function returns a result with a value, so the error is taken out of the status and
  // wrapped again.
  if (!state_->engine) return base::Fail(NoEngine().error());
  return state_->engine->CheckInstalledModels();
}
base::Result<std::vector<std::string>> Service::CheckInstalledModelsUnified() {
  if (!state_->engine) return base::Fail(NoEngine().error());
  return state_->engine->CheckInstalledModelsUnified();
}
// With no engine there is nothing to clean up, and the call has no way to report an error, so it
// does nothing.
void Service::Cleanup() {
  if (state_->engine) state_->engine->Cleanup();
}
base::Status Service::CreateImageWithOptions(const GenerationOptions& options) {
  // Goes straight to the engine: no rows are written, no other models are tried, and a generating
  // step given in the options is not used.
  return state_->engine ? state_->engine->CreateImageWithOptions(options) : NoEngine();
}
base::Result<std::string> Service::GetModelPath(const std::string& file_name) const {
  if (!state_->engine) return base::Fail(NoEngine().error());
  return state_->engine->GetModelPath(file_name);
}
base::Result<std::string> Service::GetModelsPath() const {
  if (!state_->engine) return base::Fail(NoEngine().error());
  return state_->engine->GetModelsPath();
}
// Silently does nothing without an engine, as there is no return value to carry the error.
void Service::InitializeInBackground() {
  if (state_->engine) state_->engine->InitializeInBackground();
}
// A missing engine counts as not installed, so callers need no separate check.
bool Service::IsStableDiffusionInstalled() { return state_->engine && state_->engine->IsStableDiffusionInstalled(); }
base::Status Service::VerifyChecksum(const std::string& file_path, const std::string& checksums_path,
                                     const std::string& file_name) {
  return state_->engine ? state_->engine->VerifyChecksum(file_path, checksums_path, file_name) : NoEngine();
}

// Publishes the methods under text names, which callers use to reach them; renaming a C++ method
// does not change its public name, but editing the string does. SetTopicService is left out
// because it is for wiring inside the program.
void BindImageService(binder::Binder& b, Service* s) {
  b.Service(std::string(kServiceName), s)
      .Method("AutoDownloadRecommendedModel", &Service::AutoDownloadRecommendedModel)
      .Method("CheckInstalledModels", &Service::CheckInstalledModels)
      .Method("CheckInstalledModelsUnified", &Service::CheckInstalledModelsUnified)
      .Method("Cleanup", &Service::Cleanup)
      .Method("CreateImage", &Service::CreateImage)
      .Method("CreateImageWithOptions", &Service::CreateImageWithOptions)
      .Method("GetFirstAvailableModel", &Service::GetFirstAvailableModel)
      .Method("GetModelPath", &Service::GetModelPath)
      .Method("GetModelsPath", &Service::GetModelsPath)
      .Method("InitializeInBackground", &Service::InitializeInBackground)
      .Method("IsStableDiffusionInstalled", &Service::IsStableDiffusionInstalled)
      .Method("VerifyChecksum", &Service::VerifyChecksum);
}

}  // namespace pelto::image
