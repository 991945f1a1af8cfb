/*
 * Implements the local file operations of Service: listing, reading, writing, editing, moving,
 * finding by name, searching by content and globbing. Each operation reaches the disk through the
 * file system in options_ and keeps nothing in the Service between calls. SearchFiles and
 * GrepContent share Walker, which feeds entries to a callback until the callback or the context
 * stops it. For each file GrepContent passes the walk on to ForEachMatchingLine, which uses Needle
 * to jump from hit to hit. Failures come back as a Result with a prefixed message, as an Outcome
 * holding both a prefixed text and the bare error, or inside the item concerned; the two searches
 * skip what they cannot read.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "localfs/internal/glob.h"
#include "localfs/internal/paths.h"
#include "localfs/service.h"

namespace pelto::localfs {

using internal::Base;
using internal::Dir;
using internal::Join;

namespace {

constexpr mode_t kDirPerm = 0755;
constexpr mode_t kFilePerm = 0644;

// Creation and last-access times: this platform's file information has no creation time,
// so both read as the modification time.
struct FileTimes {
  std::string created;
  std::string modified;
  std::string last_access;
};

FileTimes TimesOf(const base::FileInfo& info) {
  std::string modified = base::FormatRfc3339Local(info.modified);
  return FileTimes{.created = modified, .modified = modified, .last_access = modified};
}

// The type is looked up from item.name because the name parameter has been moved from by then. A
// directory keeps the default content type.
LocalFileItem ItemOf(std::string name, std::string path, const base::FileInfo& info) {
  FileTimes times = TimesOf(info);
  LocalFileItem item{
      .name = std::move(name),
      .path = std::move(path),
      .size = info.size,
      .type = info.is_dir ? "directory" : "file",
      .is_directory = info.is_dir,
      .created_time = std::move(times.created),
      .modified_time = std::move(times.modified),
      .last_access_time = std::move(times.last_access),
  };
  if (!info.is_dir) item.content_type = ContentType(item.name);
  return item;
}

// Counts line breaks plus one, so text after a final break is a line of its own: "a\nb\n" has 3
// lines and the empty text has 1. ReadFile's ranges and LineStart rely on the same count.
std::int64_t CountLines(std::string_view text) {
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Offset where 1-based line `n` starts; `n` is at most the number of lines.
std::size_t LineStart(std::string_view text, std::int64_t n) {
  std::size_t at = 0;
  for (std::int64_t line = 1; line < n; ++line) at = text.find('\n', at) + 1;
  return at;
}

// A child's path below an already cleaned folder path.
std::string ChildPath(const std::string& dir, const std::string& name) {
  // The two special cases keep a walk of "." from producing "./name" and a walk of "/" from
  // producing "//name".
  if (dir == ".") return name;
  if (dir == "/") return "/" + name;
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

// Depth first from `root`, names in order within each folder, links not followed; the
// root itself first. The visitor answers whether to go on; an entry whose information
// cannot be read reaches it with `info` null.
struct WalkEntry {
  // Borrowed, like name: both are good only during the visit, so a visitor that keeps them has to
  // copy.
  const std::string& path;
  std::string_view name;
  bool is_dir;
  bool is_regular;
};

class Walker {
 public:
  // The file system and context are held by reference and must outlive Run; the visitor is owned.
  Walker(const base::FileSystem& fs, const base::Ctx& ctx, std::function<bool(const WalkEntry&)> visit)
      : fs_(fs), ctx_(ctx), visit_(std::move(visit)) {}

  // A root that cannot be examined gives no visits and no error. The root is shown to the visitor
  // spelled as the caller gave it, while the paths below it are built from the cleaned form that
  // ChildPath expects.
  void Run(const std::string& root) {
    auto info = fs_.Lstat(root);
    if (!info) return;
    std::string base = Base(root);
    if (!visit_(WalkEntry{.path = root, .name = base, .is_dir = info->is_dir, .is_regular = info->is_regular})) return;
    if (info->is_dir) Below(base::CleanPath(root));
  }

 private:
  // False once the visitor or the context asked to stop.
  bool Below(const std::string& dir) {
    // Checked once per folder, so a cancelled walk still finishes the visits to the plain files
    // that follow in the current folder.
    if (ctx_.done()) return false;
    auto entries = fs_.ReadDir(dir);
    // An unreadable folder counts as empty. Answering true lets the walk go on with its siblings;
    // false would end the whole walk.
    if (!entries) return true;
    for (const auto& e : *entries) {
      std::string path = ChildPath(dir, e.name);
      if (!visit_(WalkEntry{.path = path, .name = e.name, .is_dir = e.is_dir, .is_regular = e.is_regular})) return false;
      // A stop deep in the tree travels up through this return, so no outer folder carries on.
      if (e.is_dir && !Below(path)) return false;
    }
    return true;
  }

  const base::FileSystem& fs_;
  const base::Ctx& ctx_;
  std::function<bool(const WalkEntry&)> visit_;
};

// A fixed text to look for. Candidates are found with memchr on the needle's least common
// byte (by a rough ranking of bytes in text and code) and then compared whole: memchr
// scans many bytes per instruction, which memmem's general algorithm does not, and the
// service reads every byte of every file it searches.
class Needle {
 public:
  // Keeps a view, so the text must outlive the Needle. Among equally common bytes the first wins.
  // For "qz" the ranks are 28 and 20, which makes rare_ 1.
  explicit Needle(std::string_view text) : text_(text) {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (Commonness(text[i]) < Commonness(text[rare_])) rare_ = i;
    }
  }

  bool empty() const { return text_.empty(); }

  // The first occurrence at or after `pos`, or npos.
  std::size_t FindIn(std::string_view hay, std::size_t pos) const {
    if (text_.empty()) return pos <= hay.size() ? pos : std::string_view::npos;
    // The first test guards the subtraction in the second against wrapping. Together they ensure
    // that the needle fits, so `last` below is not before p.
    if (pos > hay.size() || hay.size() - pos < text_.size()) return std::string_view::npos;
    const char* const begin = hay.data();
    // Where the rare byte may lie for a whole occurrence to fit.
    const char* p = begin + pos + rare_;
    // Inclusive. With "qz" in "zq zq qz" (8 bytes, rare_ 1) the scan covers offsets 1 to 7: the z
    // at 3 fails the comparison at 2, and the z at 7 matches at 6. The z at 0 is skipped, as its
    // occurrence would begin before the text.
    const char* const last = begin + hay.size() - text_.size() + rare_;
    const char byte = text_[rare_];
    while (p <= last) {
      const void* found = std::memchr(p, byte, static_cast<std::size_t>(last - p) + 1);
      if (found == nullptr) return std::string_view::npos;
      const char* start = static_cast<const char*>(found) - rare_;
      if (std::memcmp(start, text_.data(), text_.size()) == 0) return static_cast<std::size_t>(start - begin);
      // Moves one byte past the candidate rather than a needle's length, so an occurrence
      // overlapping a failed candidate is still found.
      p = static_cast<const char*>(found) + 1;
    }
    return std::string_view::npos;
  }

 private:
  // Higher for bytes that turn up more often.
  static int Commonness(char c) {
    // Position sets the rank: 'e' gets 220 and 'z' gets 20. The ranking affects speed alone, since
    // FindIn compares every candidate whole.
    static constexpr std::string_view kLetters = "etaoinsrhldcumfpgwybvkxjqz";  // most common first
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ' || b == '\n' || b == '\t') return 255;
    if (b >= 'a' && b <= 'z') return 220 - 8 * static_cast<int>(kLetters.find(static_cast<char>(b)));
    if (b >= 'A' && b <= 'Z') return 30;
    if (b >= '0' && b <= '9') return 60;
    if (b >= 0x80) return 10;
    if (b < 0x20 || b == 0x7f) return 5;
    return 80;  // punctuation
  }

  std::string_view text_;
  // Index into text_ of the byte handed to memchr; it stays 0 for an empty needle, for which
  // FindIn returns before using it.
  std::size_t rare_ = 0;
};

// Lines of `hay` that contain `needle`, in order, as (line number, line start, line end)
// offsets into `hay`. Stops when `on_line` answers false.
template <typename OnLine>
void ForEachMatchingLine(std::string_view hay, const Needle& needle, OnLine on_line) {
  // Reports a line once however many hits it holds, because the search resumes after the line's
  // end. A needle containing a line break is reported for the line where the hit starts. An empty
  // needle hits at each `pos` and so reports every line, including the empty one after a final
  // break.
  std::int64_t line_no = 1;
  std::size_t line_start = 0;  // start of line `line_no`
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit;
    if (needle.empty()) {
      hit = pos;
    } else {
      hit = needle.FindIn(hay, pos);
      if (hit == std::string_view::npos) return;
    }
    // Move the line cursor up to the line holding `hit`.
    std::size_t newlines = static_cast<std::size_t>(std::count(hay.begin() + static_cast<std::ptrdiff_t>(line_start),
                                                                hay.begin() + static_cast<std::ptrdiff_t>(hit), '\n'));
    // Only the stretch between the last known line start and the hit is counted, which keeps the
    // line numbering linear over the whole text.
    if (newlines > 0) {
      line_no += static_cast<std::int64_t>(newlines);
      // A break was counted before the hit, so hit is at least 1 and hit - 1 cannot wrap. Starting
      // there also leaves out a break at the hit itself.
      line_start = hay.rfind('\n', hit - 1) + 1;
    }
    std::size_t line_end = hay.find('\n', hit);
    if (line_end == std::string_view::npos) line_end = hay.size();
    if (!on_line(line_no, line_start, line_end)) return;
    // The last line has no break after it. A text that ends in a break goes round once more with
    // pos equal to its size.
    if (line_end == hay.size()) return;
    pos = line_end + 1;
    line_start = pos;
    ++line_no;
  }
}

// True when lower-casing only the ASCII letters of `text` finds an ASCII needle on exactly
// the lines that full Unicode lower-casing would. Every other character lowers to
// non-ASCII bytes, except U+0130 (to "i") and the Kelvin sign U+212A (to "k"); without
// those two, an ASCII needle can only match where ASCII letters match it.
bool AsciiLoweringSuffices(std::string_view text) {
  // Built on first use and shared by later calls; the literals they view last for the whole
  // program.
  static const Needle kDottedI("\xC4\xB0");
  static const Needle kKelvin("\xE2\x84\xAA");
  return kDottedI.FindIn(text, 0) == std::string_view::npos && kKelvin.FindIn(text, 0) == std::string_view::npos;
}

// `text` with 'A'..'Z' lowered and every other byte kept, eight bytes at a time.
void LowerAsciiLettersInto(std::string_view text, std::string& out) {
  out.resize(text.size());
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    // Copied in and out with memcpy because the text may start at any alignment. Each byte is
    // treated on its own, so byte order does not matter.
    std::memcpy(&w, text.data() + i, 8);
    // Per byte, with its top bit set aside so that no sum carries into the next byte:
    // 0x80 is added from 'A' (0x41) on and taken away again from '[' (0x5b) on.
    const std::uint64_t low = w & ~kHigh;
    // For 'A', 0x41 + 0x3f sets the top bit and 0x41 + 0x25 = 0x66 does not, so it is marked; for
    // '[', 0x5b + 0x25 = 0x80 removes the mark. The ~w term drops bytes from 0x80 up, which would
    // otherwise pass for letters: 0xc1 without its top bit is 'A'.
    const std::uint64_t letter = (low + 0x3f3f3f3f3f3f3f3fULL) & ~(low + 0x2525252525252525ULL) & ~w & kHigh;
    // Each mark moves from 0x80 to 0x20 within its own byte, the difference between the cases:
    // 0x41 becomes 0x61.
    w |= letter >> 2;
    std::memcpy(out.data() + i, &w, 8);
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A byte below 'A' turns into a huge unsigned number, so the single comparison checks both
    // ends of the range.
    out[i] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
  }
}

}  // namespace

// Looks at the part after the last slash of either kind, so a dot in a folder name does not count.
// Only the last extension decides, without regard to case: "a/b.tar.gz" is looked up as ".gz", and
// ".md" is an extension in full.
std::string ContentType(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = base::ToLower(name.substr(dot));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".c", "text/x-c"},          {".h", "text/x-c"},
      {".cpp", "text/x-c++"},      {".hpp", "text/x-c++"},
      {".go", "text/x-go"},        {".rs", "text/x-rust"},
      {".py", "text/x-python"},    {".java", "text/x-java"},
      {".js", "application/javascript"}, {".ts", "application/typescript"},
      {".jsx", "text/jsx"},        {".tsx", "text/typescript-jsx"},
      {".md", "text/markdown"},    {".txt", "text/plain"},
      {".htm", "text/html"},       {".html", "text/html"},
      {".css", "text/css"},        {".json", "application/json"},
      {".xml", "application/xml"}, {".pdf", "application/pdf"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".svg", "image/svg+xml"},   {".zip", "application/zip"},
      {".gz", "application/gzip"}, {".tar", "application/x-tar"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

std::chrono::system_clock::time_point FromWindowsFileTime(std::uint64_t ticks) {
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000;  // 1970-01-01 in ticks since 1601
  // Converted to signed before subtracting, so that times before 1970 become negative offsets.
  const auto since_unix = static_cast<std::int64_t>(ticks) - kUnixEpochTicks;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(since_unix * 100)));
}

base::Result<std::vector<LocalFileItem>> Service::ListFiles(const base::Ctx&, const ListLocalFileParams& p) const {
  const base::FileSystem& fs = *options_.fs;
  auto entries = fs.ReadDir(p.path);
  if (!entries) return base::Fail(base::Errorf("failed to read directory: {}", entries.error()));
  std::vector<LocalFileItem> items;
  items.reserve(entries->size());
  for (const auto& e : *entries) {
    std::string path = Join(p.path, e.name);
    auto info = fs.Lstat(path);
    // An entry that disappears or cannot be examined after the listing is left out; the other
    // entries are still returned.
    if (!info) continue;
    items.push_back(ItemOf(e.name, std::move(path), *info));
  }
  return items;
}

base::Result<LocalReadFileResult> Service::ReadFile(const base::Ctx&, const LocalReadFileParams& p) const {
  const base::FileSystem& fs = *options_.fs;
  auto text = fs.ReadFile(p.path, options_.max_read_bytes);
  if (!text) return base::Fail(base::Errorf("failed to read file: {}", text.error()));
  const std::int64_t total_lines = CountLines(*text);

  std::int64_t start = 1, end = total_lines;
  std::string_view content = *text;
  if (p.loc) {
    // Both numbers are 1-based and inclusive. A missing one reads as 0, so a single number gives
    // an end of 0 and selects nothing.
    const std::int64_t a = !p.loc->empty() ? (*p.loc)[0] : 0;
    const std::int64_t b = p.loc->size() > 1 ? (*p.loc)[1] : 0;
    end = std::min(b, total_lines);
    start = std::max<std::int64_t>(a, 1);
    // Of 100 lines, {300, 400} first gets the end 100 and then the start 100; {10, 5} becomes {5,
    // 5}. This also keeps start within what LineStart accepts. With an end below 1 the start
    // follows it, and both are reported as they are.
    if (start > end) start = end;
    if (end < 1) {
      // An end before the first line selects nothing.
      content = {};
    } else {
      std::size_t from = LineStart(*text, start);
      std::size_t to = from;
      for (std::int64_t line = start; line <= end; ++line) {
        to = text->find('\n', to);
        if (to == std::string::npos || line == end) break;
        ++to;
      }
      if (to == std::string::npos) to = text->size();
      content = std::string_view(*text).substr(from, to - from);
    }
  }

  // The times come from a separate call after the read, so the operation can still fail here with
  // the text already loaded.
  auto info = fs.Stat(p.path);
  if (!info) return base::Fail(base::Errorf("failed to stat file: {}", info.error()));
  FileTimes times = TimesOf(*info);
  // The char counts are bytes, so a two-byte UTF-8 character counts twice. An empty selection
  // still has a line_count of 1.
  return LocalReadFileResult{
      .content = std::string(content),
      .filename = Base(p.path),
      .file_type = ContentType(p.path),
      .char_count = static_cast<std::int64_t>(content.size()),
      .line_count = CountLines(content),
      .total_char_count = static_cast<std::int64_t>(text->size()),
      .total_line_count = total_lines,
      .loc = {start, end},
      .created_time = std::move(times.created),
      .modified_time = std::move(times.modified),
  };
}

std::vector<LocalReadFileResult> Service::ReadFiles(const base::Ctx& ctx, const LocalReadFilesParams& p) const {
  std::vector<LocalReadFileResult> out;
  out.reserve(p.paths.size());
  for (const auto& path : p.paths) {
    auto r = ReadFile(ctx, LocalReadFileParams{.path = path});
    // A failed path keeps its place with just its name filled in, so results line up with the
    // requested paths by index.
    out.push_back(r ? std::move(*r) : LocalReadFileResult{.filename = Base(path)});
  }
  return out;
}

Outcome<WriteFileResult> Service::WriteFile(const base::Ctx&, const WriteLocalFileParams& p) const {
  const base::FileSystem& fs = *options_.fs;
  // The path is set before anything can fail, so failed results carry it too.
  Outcome<WriteFileResult> out{.value = {.path = p.path}};
  if (auto st = fs.MkdirAll(Dir(p.path), kDirPerm); !st) {
    out.value.error = fmt::format("failed to create directory: {}", st.error());
    out.error = st.error();
    return out;
  }
  if (auto st = fs.WriteFile(p.path, p.content, kFilePerm); !st) {
    out.value.error = fmt::format("failed to write file: {}", st.error());
    out.error = st.error();
    return out;
  }
  out.value.success = true;
  out.value.message = "File written successfully";
  return out;
}

// Builds the complete new text in memory and writes it once. A failed read or an absent old_string
// returns before the write and leaves the file alone.
Outcome<EditLocalFileResult> Service::EditFile(const base::Ctx&, const EditLocalFileParams& p) const {
  const base::FileSystem& fs = *options_.fs;
  Outcome<EditLocalFileResult> out;
  auto text = fs.ReadFile(p.file_path, options_.max_read_bytes);
  if (!text) {
    out.value.error = fmt::format("failed to read file: {}", text.error());
    out.error = text.error();
    return out;
  }
  std::string edited;
  std::int64_t replacements = 0;
  const std::string_view from = p.old_string;
  if (from.empty()) {
    // The empty text occurs at the start and after every character.
    if (!p.replace_all) {
      edited = p.new_string + *text;
      replacements = 1;
    } else {
      // Enough for the largest case, in which every character is a single byte: one insertion
      // before each and one at the end.
      edited.reserve(text->size() + (text->size() + 1) * p.new_string.size());
      std::size_t i = 0;
      while (i < text->size()) {
        std::size_t len = base::Utf8SequenceLength(*text, i);
        // A length of 0 is taken as one byte, as otherwise i would not advance and the loop would
        // not end.
        if (len == 0) len = 1;
        edited += p.new_string;
        edited.append(*text, i, len);
        i += len;
        ++replacements;
      }
      edited += p.new_string;
      ++replacements;
    }
  } else {
    std::size_t pos = 0;
    for (;;) {
      std::size_t hit = text->find(from, pos);
      if (hit == std::string::npos) break;
      edited.append(*text, pos, hit - pos);
      edited += p.new_string;
      // The search continues after the matched text in the original, so matches do not overlap and
      // inserted text is not searched: "aaaa" with "aa" replaced by "b" gives "bb".
      pos = hit + from.size();
      ++replacements;
      if (!p.replace_all) break;
    }
    edited.append(*text, pos);
  }
  if (replacements == 0) {
    out.value.error = std::string(kErrOldStringNotFound.text);
    out.error = base::Error(kErrOldStringNotFound);
    return out;
  }
  if (auto st = fs.WriteFile(p.file_path, edited, kFilePerm); !st) {
    out.value.error = fmt::format("failed to write file: {}", st.error());
    out.error = st.error();
    return out;
  }
  out.value.success = true;
  out.value.replacements = replacements;
  return out;
}

std::optional<std::vector<LocalFileItem>> Service::SearchFiles(const base::Ctx& ctx,
                                                               const LocalSearchFilesParams& p) const {
  const base::FileSystem& fs = *options_.fs;
  const std::string keywords = base::ToLowerUnicode(p.keywords);
  std::vector<LocalFileItem> found;
  std::string lowered;
  Walker(fs, ctx, [&](const WalkEntry& e) {
    // ASCII names are lowered in place in the reused buffer; other names need the full Unicode
    // mapping that was applied to the keywords.
    if (std::all_of(e.name.begin(), e.name.end(), [](char c) { return (c & 0x80) == 0; })) {
      lowered.assign(e.name);
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
    } else {
      lowered = base::ToLowerUnicode(e.name);
    }
    const bool match = lowered.find(keywords) != std::string::npos;
    if (!match) return true;
    // The walk supplies no size or time, so matches are examined again. One that cannot be
    // examined is left out.
    auto info = fs.Lstat(e.path);
    if (info) found.push_back(ItemOf(std::string(e.name), e.path, *info));
    return true;
  }).Run(p.directory.empty() ? "." : p.directory);
  if (found.empty()) return std::nullopt;
  return found;
}

std::vector<LocalMoveFilesResultItem> Service::MoveFiles(const base::Ctx&, const MoveLocalFilesParams& p) const {
  const base::FileSystem& fs = *options_.fs;
  std::vector<LocalMoveFilesResultItem> out;
  out.reserve(p.items.size());
  // Items are handled independently and in order: a failure is recorded in its own result and the
  // next item is still tried. Folders created for a move that then fails are not removed.
  for (const auto& item : p.items) {
    LocalMoveFilesResultItem r{.source_path = item.old_path};
    if (auto st = fs.MkdirAll(Dir(item.new_path), kDirPerm); !st) {
      r.error = fmt::format("failed to create destination directory: {}", st.error());
    } else if (auto moved = fs.Rename(item.old_path, item.new_path); !moved) {
      r.error = fmt::format("failed to move file: {}", moved.error());
    } else {
      r.new_path = item.new_path;
      r.success = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Outcome<RenameLocalFileResult> Service::RenameFile(const base::Ctx&, const RenameLocalFileParams& p) const {
  Outcome<RenameLocalFileResult> out;
  std::string new_path = Join(Dir(p.path), p.new_name);
  if (auto st = options_.fs->Rename(p.path, new_path); !st) {
    out.value.error = fmt::format("failed to rename file: {}", st.error());
    out.error = st.error();
    return out;
  }
  out.value.new_path = std::move(new_path);
  out.value.success = true;
  return out;
}

GrepContentResult Service::GrepContent(const base::Ctx& ctx, const GrepContentParams& p) const {
  const base::FileSystem& fs = *options_.fs;
  enum class Mode { kLines, kFiles, kCount };
  // Any unrecognised mode, the empty one included, gives matching lines.
  const Mode mode = p.output_mode == "files_with_matches" ? Mode::kFiles
                    : p.output_mode == "count"            ? Mode::kCount
                                                          : Mode::kLines;
  std::optional<internal::GlobPattern> glob;
  bool glob_bad = false;
  if (!p.glob.empty()) {
    auto g = internal::GlobPattern::Compile(p.glob);
    // A malformed glob is not reported: the visitor skips every file, and the call succeeds
    // without matches.
    glob_bad = !g;
    if (g) glob = std::move(*g);
  }
  // Must stay alive and unchanged during the walk, because `find` views it.
  const std::string needle = p.ignore_case ? base::ToLowerUnicode(p.pattern) : p.pattern;
  const bool ascii_needle =
      std::all_of(needle.begin(), needle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const Needle find(needle);

  GrepContentResult result{.success = true};
  std::vector<std::string> matches;
  // Declared outside the visitor so that their storage can be reused from file to file.
  std::string text, lowered;
  Walker(fs, ctx, [&](const WalkEntry& e) {
    if (e.is_dir) return true;
    if (glob_bad || (glob && !glob->Match(e.name))) return true;
    if (!e.is_regular) {
      // Links are read through; anything else (a pipe, a device) could block the read.
      auto target = fs.Stat(e.path);
      if (!target || !target->is_regular) return true;
    }
    if (!fs.ReadFileInto(e.path, text, options_.max_read_bytes)) return true;
    std::string_view hay = text;
    if (p.ignore_case) {
      // Both conditions are needed: a needle beyond ASCII requires its counterparts in the text to
      // be lowered too, and the two special characters can produce ASCII letters.
      if (ascii_needle && AsciiLoweringSuffices(text)) {
        LowerAsciiLettersInto(text, lowered);
      } else {
        base::ToLowerUnicodeInto(text, lowered);
      }
      hay = lowered;
    }
    // Lower-casing may change lengths but never the line breaks, so the n-th line of the
    // lowered text is the n-th line of the file.
    std::size_t orig_start = 0;
    std::int64_t orig_line = 1;
    // The cursor moves forward only, which works because matching lines arrive in ascending order;
    // each call resumes from the previous line.
    auto original_line = [&](std::int64_t line_no) {
      while (orig_line < line_no) {
        orig_start = text.find('\n', orig_start) + 1;
        ++orig_line;
      }
      std::size_t end = text.find('\n', orig_start);
      return std::string_view(text).substr(orig_start, (end == std::string::npos ? text.size() : end) - orig_start);
    };
    bool go_on = true;
    ForEachMatchingLine(hay, find, [&](std::int64_t line_no, std::size_t start, std::size_t end) {
      ++result.total_matches;
      switch (mode) {
        case Mode::kFiles:
          matches.push_back(e.path);
          // Ends this file alone, as go_on stays true. It also returns before the limit check, so
          // head_limit has no effect in this mode and total_matches counts files.
          return false;
        case Mode::kCount:
          break;
        case Mode::kLines: {
          // When case is ignored, start and end are offsets into the lowered text and may not fit
          // the original, so the line is found by its number.
          std::string_view line = p.ignore_case ? original_line(line_no) : hay.substr(start, end - start);
          matches.push_back(p.line_numbers ? fmt::format("{}:{}:{}", e.path, line_no, line)
                                           : fmt::format("{}:{}", e.path, line));
          break;
        }
      }
      // Zero or a negative limit means none. Counting adds nothing to matches, so it does not
      // reach the limit either.
      if (p.head_limit > 0 && static_cast<std::int64_t>(matches.size()) >= p.head_limit) {
        go_on = false;
        return false;
      }
      return true;
    });
    return go_on;
  }).Run(p.path.empty() ? "." : p.path);
  // Left unset when nothing was collected, which is also the outcome of count mode.
  if (!matches.empty()) result.matches = std::move(matches);
  return result;
}

base::Result<GlobFilesResult> Service::GlobFiles(const base::Ctx&, const GlobFilesParams& p) const {
  std::string pattern = Join(p.path.empty() ? "." : p.path, p.pattern);
  auto files = internal::Glob(*options_.fs, pattern);
  if (!files) return base::Fail(base::Errorf("failed to glob files: {}", files.error()));
  // The count is taken before the list is moved out below.
  GlobFilesResult result{.success = true, .total_files = static_cast<std::int64_t>(files->size())};
  if (!files->empty()) result.files = std::move(*files);
  return result;
}

}  // namespace pelto::localfs
