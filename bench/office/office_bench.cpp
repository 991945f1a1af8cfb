// Opening and converting Office documents, and rendering number formats.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "office/document.h"
#include "office/markdown/markdown.h"
#include "office/numfmt.h"
#include "office/testing/packages.h"
#include "office/testing/zip_writer.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace office = pelto::office;
namespace testing = pelto::office::testing;

namespace {

// A document of `n` paragraphs with marks and a hyperlink each, and a table of n/10 rows.
std::string WordZip(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    // Each paragraph has a plain run, a bold run and a hyperlink. All the links use the same id,
    // rId1, so n links share the single relationship given to Docx below, and the two ids must
    // stay equal.
    body += fmt::format(
        R"(<w:p><w:r><w:t xml:space="preserve">Paragraph {} with </w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>bold</w:t></w:r>)"
        R"(<w:hyperlink r:id="rId1"><w:r><w:t>a link</w:t></w:r></w:hyperlink></w:p>)",
        i);
  }
  body += "<w:tbl>";
  // Integer division: 1000 paragraphs give 100 table rows, and fewer than 10 give a table with
  // none.
  for (int i = 0; i < n / 10; ++i) body += fmt::format("<w:tr><w:tc><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc></w:tr>", i);
  body += "</w:tbl>";
  return testing::Zip(testing::Docx(body, {{.id = "rId1", .type = "hyperlink", .target = "https://example.com", .external = true}}));
}

// A sheet of `rows` rows of numbers, percentages, dates and shared strings.
std::string WorkbookZip(int rows) {
  std::string data;
  // Rows count from 1 because cell references do. Row 3 holds A3 = 4.5, B3 = 0.3, C3 = 40003 (a
  // date serial) and D3 = 1, the index of the shared string "odd".
  for (int r = 1; r <= rows; ++r) {
    data += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{1}</v></c><c r="B{0}" s="1"><v>0.{0}</v></c>)"
                        R"(<c r="C{0}" s="2"><v>{2}</v></c><c r="D{0}" t="s"><v>{3}</v></c></row>)",
                        r, r * 1.5, 40000 + r, r % 2);
  }
  // A cell's s attribute is a position in this list, not a format id: s="1" picks numFmtId 10, a
  // percentage, and s="2" picks 14, a date. Cells without s use position 0, so reordering the
  // entries changes what the columns show.
  const char* styles = R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="10"/><xf numFmtId="14"/></cellXfs>)";
  return testing::Zip(testing::Xlsx({{"Data", data}}, {"<t>even</t>", "<t>odd</t>"}, styles));
}

// Benchmark functions are entered more than once, for each argument and while the iteration count
// is sought. The function statics make the folder and the variable on the first call only, and are
// destroyed at exit in reverse order, the variable's guard before the folder.
void SetConfigFolder() {
  static const pelto::testkit::TempDir dir{"office-bench"};
  static const pelto::testkit::ScopedEnv config("XDG_CONFIG_HOME", dir.string());
}

void BM_WordOpenAndConvert(benchmark::State& state) {
  SetConfigFolder();
  std::string zip = WordZip(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = office::WordDocument::FromPackage(*office::Package::FromBytes(zip));
    auto md = office::markdown::ToMarkdownWithImageURLs(*doc, "/files");
    benchmark::DoNotOptimize(md);
  }
  // The rate counts zipped bytes, not the larger XML that is parsed.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(zip.size()));
  state.SetLabel(fmt::format("{} KiB zipped", zip.size() / 1024));
}
BENCHMARK(BM_WordOpenAndConvert)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_WorkbookOpenAndConvert(benchmark::State& state) {
  SetConfigFolder();
  std::string zip = WorkbookZip(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto book = office::Workbook::FromPackage(*office::Package::FromBytes(zip));
    auto md = office::markdown::ToMarkdownWithImageURLs(*book, "/files");
    benchmark::DoNotOptimize(md);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 4);  // cells
}
BENCHMARK(BM_WorkbookOpenAndConvert)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FormatNumber(benchmark::State& state) {
  const char* codes[] = {"General", "#,##0.00", "0.0%", "yyyy-mm-dd hh:mm:ss", "# ?/?"};
  const char* code = codes[state.range(0)];
  double v = 12345.678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(office::FormatNumber(v, code));
    // A moving value keeps each call from formatting the same number again. Half a unit also
    // shifts the date code by twelve hours.
    v += 0.5;
  }
  state.SetLabel(code);
}
// Both ends are included, so 0 to 4 covers the five codes; a sixth needs a higher upper bound.
BENCHMARK(BM_FormatNumber)->DenseRange(0, 4);

// A zip bomb: how quickly the cap stops it.
void BM_RefuseZipBomb(benchmark::State& state) {
  std::string zip = testing::Zip({{"word/document.xml", std::string(64u << 20, ' ')}});
  // The cap is a quarter of the part's inflated size.
  office::Limits limits{.max_part_bytes = 16u << 20};
  for (auto _ : state) {
    auto package = office::Package::FromBytes(zip, limits);
    benchmark::DoNotOptimize(package);
  }
  state.SetLabel(fmt::format("{} KiB zipped, 64 MiB inflated, 16 MiB cap", zip.size() / 1024));
}
BENCHMARK(BM_RefuseZipBomb)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
