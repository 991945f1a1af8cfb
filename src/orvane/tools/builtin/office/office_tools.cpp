/*
 * Builds tools that turn structured input into Word, Excel and PowerPoint files and read such
 * files back as Markdown. A create or update handler takes the lock of its path, makes or opens a
 * writer, appends the content in memory and saves last, so a failure on the way returns an error
 * response before the file is touched. Create and update share the same appending helpers and so
 * format content alike. The read handlers share one template and take no lock. The locks live in a
 * single table for the whole process, used by all three groups of tools.
 */
#include "orvane/tools/builtin/office/office_tools.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "office/document.h"
#include "office/markdown/markdown.h"
#include "office/writer.h"
#include "orvane/tools/typed_tool.h"

namespace pelto::orvane::tools::builtin::office {

namespace ooxml = ::pelto::office;

namespace {

using Response = base::Result<ToolResponse>;

// One lock per resolved path, so that two turns updating one file do not lose each
// other's content. Entries go when no call holds them.
class PathLocks {
 public:
  // Returns the mutex shared by callers whose paths resolve to the same place: "a.docx" and
  // "./a.docx" in one working directory get the same one. The caller must keep the returned
  // pointer for as long as it holds the lock, since the table itself has only a weak reference.
  std::shared_ptr<std::mutex> For(const std::string& path) {
    std::error_code ec;
    // The weak form is needed because a file about to be created does not exist yet, and plain
    // canonical() fails on a missing file.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    // If the path cannot be resolved, its text as given becomes the key, so calls that spell it
    // alike still share a lock.
    std::string key = ec ? path : resolved.string();
    std::lock_guard lock(mu_);
    // erase() returns the iterator after the removed entry, so the loop advances in both branches
    // without touching a dead iterator.
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& weak = locks_[key];
    // The last holder can let go between the sweep and this line, because dropping the pointer
    // does not take mu_. Taking ownership in one step and then testing it covers that case as well
    // as a new entry.
    auto held = weak.lock();
    if (!held) {
      held = std::make_shared<std::mutex>();
      weak = held;
    }
    return held;
  }

 private:
  // Guards the table only. The mutex of a path is locked after For has returned, so a slow save of
  // one file does not hold up calls for another.
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;  // GUARDED_BY(mu_)
};

PathLocks& Locks() {
  // A local static is created once even if the first calls come from several threads. With a table
  // per registration, two registries could write the same file at the same time.
  static PathLocks locks;
  return locks;
}

// Runs `fn` holding the lock of `path`.
template <typename Fn>
ToolResponse Locked(const std::string& path, Fn&& fn) {
  // Declared before the guard so that it is destroyed after it: the mutex is unlocked before what
  // may be its last reference goes away.
  auto mu = Locks().For(path);
  std::lock_guard lock(*mu);
  // A std::mutex cannot be taken twice by one thread, so `fn` must not enter Locked again for the
  // same path.
  return fn();
}

// Gives -1 for any other character, so a caller has to test for a negative value before combining
// digits. Both "f" and "F" give 15.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The six highlights a run may carry; the other names of the list set nothing.
bool KnownHighlight(std::string_view name) {
  // The names compare exactly, so "Yellow" and "darkBlue" are unknown.
  for (std::string_view h : {"yellow", "green", "cyan", "magenta", "blue", "red"}) {
    if (name == h) return true;
  }
  return false;
}

void AddRunsToParagraph(ooxml::DocumentWriter& doc, pugi::xml_node paragraph, const std::vector<WordRun>& runs) {
  for (const auto& run : runs) {
    // Stays empty, which sets no colour, when none is given or it does not parse. Printing the
    // parsed numbers again makes the digits lower-case: "1A2B3C" becomes 26, 43, 60 and then
    // "1a2b3c".
    std::string color;
    if (!run.color.empty()) {
      // A colour that does not parse is dropped without a word, as the model is told nothing.
      if (auto rgb = WordParseHexColor(run.color)) color = fmt::format("{:02x}{:02x}{:02x}", rgb->red, rgb->green, rgb->blue);
    }
    // Word stores font sizes in half-points, so 11 points are passed as 22. A zero or negative
    // size is passed as 0, which writes no size at all.
    doc.AppendRun(paragraph, run.text,
                  ooxml::RunFormat{.bold = run.bold,
                                   .italic = run.italic,
                                   .half_points = run.size > 0 ? run.size * 2 : 0,
                                   .color = std::move(color),
                                   .highlight = KnownHighlight(run.highlight) ? run.highlight : std::string()});
  }
}

// The match is exact, so "paragraph", "heading4" and "Heading1" all end at the empty string, which
// the caller takes as no style. A bullet gets the list style alone, without numbering.
std::string StyleOf(std::string_view type) {
  if (type == "heading1") return "Heading1";
  if (type == "heading2") return "Heading2";
  if (type == "heading3") return "Heading3";
  if (type == "title") return "Title";
  if (type == "bullet") return "ListParagraph";
  return {};
}

// Appends in input order at the end of the document, new or opened. An element counts only when
// its type and the matching member are both there: a "table" without a table, or an "image" that
// carries a paragraph, adds nothing and raises no error.
void AppendWordElements(ooxml::DocumentWriter& doc, const std::vector<WordElement>& elements) {
  for (const auto& element : elements) {
    if (element.type == "paragraph" && element.paragraph) {
      pugi::xml_node p = doc.AppendParagraph();
      if (std::string style = StyleOf(element.paragraph->type); !style.empty()) doc.SetStyle(p, style);
      AddRunsToParagraph(doc, p, element.paragraph->runs);
    } else if (element.type == "table" && element.table) {
      pugi::xml_node table = doc.AppendTable();
      for (const auto& row : element.table->rows) {
        pugi::xml_node tr = doc.AppendRow(table);
        for (const auto& cell : row.cells) {
          // The cell is added even when its content is empty, so the row keeps its number of
          // columns.
          pugi::xml_node tc = doc.AppendCell(tr);
          // Cell paragraphs carry no style, whatever their type.
          for (const auto& para : cell.content) AddRunsToParagraph(doc, doc.AppendCellParagraph(tc), para.runs);
        }
      }
    }
  }
}

// Adds one slide per entry, also for an entry with neither title nor items. `status` is written
// only on failure, so the caller must pass a fresh one. The first slide that cannot be added ends
// the loop; those before it stay in `pres`, which the callers then drop unsaved.
void AddSlidesToPres(ooxml::PresentationWriter& pres, const std::vector<PowerPointSlide>& slides, base::Status& status) {
  // An inch has 914400 EMU and 72 points, hence 12700. The title box of 600 by 100 points becomes
  // 7620000 by 1270000.
  constexpr std::int64_t kEmuPerPoint = 12700;
  for (const auto& slide : slides) {
    auto tree = pres.AppendSlide();
    if (!tree) {
      status = base::Fail(tree.error());
      return;
    }
    if (!slide.title.empty()) {
      auto box = pres.AddTextBox(*tree, 0, 0, 600 * kEmuPerPoint, 100 * kEmuPerPoint);
      // DrawingML gives text sizes in hundredths of a point, so 2400 is 24 points.
      pres.AppendRun(pres.AppendParagraph(box), slide.title, 2400);
    }
    if (!slide.items.empty()) {
      // Starts 150 points down, below the title box that ends at 100, and keeps that place when
      // the slide has no title.
      auto box = pres.AddTextBox(*tree, 50 * kEmuPerPoint, 150 * kEmuPerPoint, 500 * kEmuPerPoint, 400 * kEmuPerPoint);
      for (const auto& item : slide.items) pres.AppendRun(pres.AppendParagraph(box, "\u2022"), item);
    }
  }
}

// Makes a finished response, unlike base::Fail, which makes an error value. Handlers return this
// one, so a failed step still reaches the caller as an ordinary answer.
ToolResponse Fail(std::string_view what, const base::Error& error) {
  return NewTextErrorResponse(fmt::format("{}: {}", what, error.message()));
}

template <typename Document>
ToolResponse ReadAsMarkdown(const std::string& filename, std::string_view kind) {
  // No path lock is taken, so a read can run beside an update and gets the file as it stands when
  // it is opened.
  auto doc = Document::Open(filename);
  if (!doc) return Fail(fmt::format("failed to open {}", kind), doc.error());
  auto md = ooxml::markdown::ToMarkdownWithImageURLs(*doc, "");
  if (!md) return Fail("failed to convert to markdown", md.error());
  return NewTextResponse(std::move(*md));
}

base::Status RegisterAll(ToolRegistry& registry, std::initializer_list<std::shared_ptr<FuncToolWrapper>> tools) {
  // Stops at the first tool the registry refuses; the ones registered before it are not taken out
  // again.
  for (const auto& tool : tools) PELTO_TRY(registry.Register(tool));
  return base::Ok();
}

}  // namespace

base::Result<Rgb> WordParseHexColor(std::string_view text) {
  // The length check also turns away a leading "#", as "#FF0000" has seven characters.
  if (text.size() != 6) return base::Fail("invalid color format");
  int values[3];
  for (int i = 0; i < 3; ++i) {
    // Both digits of a pair are looked up before the check, so the message can quote the whole
    // pair: "GG0000" reports "GG". A good pair such as "80" gives 8 * 16 + 0 = 128.
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(fmt::format("expected hex digits, found \"{}\"", text.substr(2 * i, 2)));
    values[i] = hi * 16 + lo;
  }
  return Rgb{.red = values[0], .green = values[1], .blue = values[2], .alpha = 255};
}

base::Status RegisterOfficeWord(ToolRegistry& registry, const base::FileSystem& fs) {
  // The handlers run after this function has returned, so they carry a copy of this pointer and
  // nothing that is local to the call.
  const base::FileSystem* files = &fs;
  auto create = NewAgentTool<CreateWordInput>(
      "office-word__create", "Create a standard Word document (.docx). Supports rich text (bold, italic, color) and tables.",
      [files](const base::Ctx&, const CreateWordInput& in, const ToolCall&) -> Response {
        // Capturing by reference is enough here, because Locked runs the inner function before it
        // returns.
        return Locked(in.filename, [&] {
          // Starts from an empty document without looking at the path, so create replaces a file
          // that is already there.
          auto doc = ooxml::DocumentWriter::Blank();
          if (!doc) return Fail("failed to create docx", doc.error());
          AppendWordElements(*doc, in.elements);
          if (auto st = doc->Save(in.filename, *files); !st) return Fail("failed to save docx", st.error());
          return NewTextResponse(fmt::format("Word document created successfully at {}", in.filename));
        });
      });
  auto update = NewAgentTool<UpdateWordInput>(
      "office-word__update", "Update an existing Word document by appending paragraphs or tables to the end.",
      [files](const base::Ctx&, const UpdateWordInput& in, const ToolCall&) -> Response {
        return Locked(in.filename, [&] {
          // Must happen inside the lock. Were the file opened outside it, two updates could start
          // from the same content and the later save would drop what the earlier one added.
          auto doc = ooxml::DocumentWriter::Open(in.filename);
          if (!doc) return Fail("failed to open docx", doc.error());
          AppendWordElements(*doc, in.elements);
          if (auto st = doc->Save(in.filename, *files); !st) return Fail("failed to save updated docx", st.error());
          return NewTextResponse(fmt::format("Word document updated successfully at {}", in.filename));
        });
      });
  // Takes no file system: `fs` serves the saves only.
  auto read = NewAgentTool<ReadWordInput>(
      "office-word__read", "Read text content from a Word document, including paragraphs and tables.",
      [](const base::Ctx&, const ReadWordInput& in, const ToolCall&) -> Response {
        return ReadAsMarkdown<ooxml::WordDocument>(in.filename, "docx");
      });
  return RegisterAll(registry, {create, update, read});
}

base::Status RegisterOfficeExcel(ToolRegistry& registry, const base::FileSystem& fs) {
  const base::FileSystem* files = &fs;
  // Captures nothing, so both handlers can hold their own copy. It stops at the first row that is
  // refused, and its callers then return without saving.
  auto append_rows = [](ooxml::WorkbookWriter& book, std::size_t sheet, const std::vector<ExcelRow>& rows) -> base::Status {
    for (const auto& row : rows) PELTO_TRY(book.AppendRow(sheet, row.cells));
    return base::Ok();
  };
  auto create = NewAgentTool<CreateExcelInput>(
      "office-excel__create", "Create a standard Spreadsheet (.xlsx).",
      [files, append_rows](const base::Ctx&, const CreateExcelInput& in, const ToolCall&) -> Response {
        return Locked(in.filename, [&] {
          auto book = ooxml::WorkbookWriter::Blank();
          if (!book) return Fail("failed to create xlsx", book.error());
          // The sheet is added whether or not there are rows, so an empty list still gives a
          // workbook with one sheet.
          auto sheet = book->AddSheet();
          if (!sheet) return Fail("failed to create xlsx", sheet.error());
          if (auto st = append_rows(*book, *sheet, in.rows); !st) return Fail("failed to create xlsx", st.error());
          if (auto st = book->Save(in.filename, *files); !st) return Fail("failed to save xlsx", st.error());
          return NewTextResponse(fmt::format("Excel spreadsheet created successfully at {}", in.filename));
        });
      });
  auto update = NewAgentTool<UpdateExcelInput>(
      "office-excel__update", "Update an existing Spreadsheet by appending rows.",
      [files, append_rows](const base::Ctx&, const UpdateExcelInput& in, const ToolCall&) -> Response {
        return Locked(in.filename, [&] {
          auto book = ooxml::WorkbookWriter::Open(in.filename);
          if (!book) return Fail("failed to open xlsx", book.error());
          std::vector<std::string> names = book->SheetNames();
          std::optional<std::size_t> sheet;
          // Stops at the first match. An empty name matches at once and picks sheet 0; otherwise
          // the names compare exactly, so "notes" does not find "Notes". The position in `names`
          // is used as the sheet index for the rows.
          for (std::size_t i = 0; i < names.size() && !sheet; ++i) {
            if (in.sheet.empty() || names[i] == in.sheet) sheet = i;
          }
          // Also reached with an empty name if the workbook lists no sheets at all.
          if (!sheet) {
            // A name no sheet has gets a new sheet under the writer's own name.
            auto added = book->AddSheet();
            if (!added) return Fail("failed to update xlsx", added.error());
            sheet = *added;
          }
          if (auto st = append_rows(*book, *sheet, in.rows); !st) return Fail("failed to update xlsx", st.error());
          if (auto st = book->Save(in.filename, *files); !st) return Fail("failed to save updated xlsx", st.error());
          return NewTextResponse(fmt::format("Excel spreadsheet updated successfully at {}", in.filename));
        });
      });
  auto read = NewAgentTool<ReadExcelInput>(
      "office-excel__read", "Read data from a Spreadsheet.",
      [](const base::Ctx&, const ReadExcelInput& in, const ToolCall&) -> Response {
        return ReadAsMarkdown<ooxml::Workbook>(in.filename, "xlsx");
      });
  return RegisterAll(registry, {create, update, read});
}

base::Status RegisterOfficePowerPoint(ToolRegistry& registry, const base::FileSystem& fs) {
  const base::FileSystem* files = &fs;
  auto create = NewAgentTool<CreatePowerPointInput>(
      "office-powerpoint__create", "Create a standard Presentation (.pptx).",
      [files](const base::Ctx&, const CreatePowerPointInput& in, const ToolCall&) -> Response {
        return Locked(in.filename, [&] {
          auto pres = ooxml::PresentationWriter::Blank();
          if (!pres) return Fail("failed to create pptx", pres.error());
          // Starts out as success and is overwritten only if a slide fails.
          base::Status added;
          AddSlidesToPres(*pres, in.slides, added);
          if (!added) return Fail("failed to create pptx", added.error());
          if (auto st = pres->Save(in.filename, *files); !st) return Fail("failed to save pptx", st.error());
          return NewTextResponse(fmt::format("PowerPoint presentation created successfully at {}", in.filename));
        });
      });
  auto update = NewAgentTool<UpdatePowerPointInput>(
      "office-powerpoint__update", "Update an existing Presentation by appending slides.",
      [files](const base::Ctx&, const UpdatePowerPointInput& in, const ToolCall&) -> Response {
        return Locked(in.filename, [&] {
          auto pres = ooxml::PresentationWriter::Open(in.filename);
          if (!pres) return Fail("failed to open pptx", pres.error());
          base::Status added;
          AddSlidesToPres(*pres, in.slides, added);
          // Leaving here also drops the slides already added in memory, and the file on disk stays
          // as it was.
          if (!added) return Fail("failed to update pptx", added.error());
          if (auto st = pres->Save(in.filename, *files); !st) return Fail("failed to save updated pptx", st.error());
          return NewTextResponse(fmt::format("PowerPoint presentation updated successfully at {}", in.filename));
        });
      });
  auto read = NewAgentTool<ReadPowerPointInput>(
      "office-powerpoint__read", "Read text content from a Presentation.",
      [](const base::Ctx&, const ReadPowerPointInput& in, const ToolCall&) -> Response {
        return ReadAsMarkdown<ooxml::Presentation>(in.filename, "pptx");
      });
  return RegisterAll(registry, {create, update, read});
}

}  // namespace pelto::orvane::tools::builtin::office
