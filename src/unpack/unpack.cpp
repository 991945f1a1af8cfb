/*
 * Unpacks tar.gz and zip archives below a destination folder and swaps a finished folder into
 * place. Each entry name is first reduced to plain elements, then its folder is opened from the
 * destination's descriptor one element at a time, refusing links, and the entry is made relative
 * to that descriptor. An entry that breaks a rule is recorded as refused and the run goes on; a
 * system failure or a passed limit ends it. Symbolic links are judged after the last entry, when
 * their targets can exist. Staging is separate: it makes a sibling folder to fill, and Replace
 * renames it over the target.
 */
#include "unpack/unpack.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "unpack/internal/beneath.h"

namespace pelto::unpack {
namespace internal {
namespace {

// Set once the kernel (or a sandbox in front of it) has answered that it has no openat2.
std::atomic<bool> openat2_missing{false};

// The count covers the whole chain of one Resolve call. A link "l" that points to "l" costs one
// per round and is given up at the 41st.
constexpr int kMaxLinks = 40;

// A distinct error, so that callers can tell a path to refuse from a system failure that must end
// the run.
inline constexpr base::Sentinel kErrThroughLink{"its path runs through a link or a file"};

// No elements give ".", so the root itself has a usable name in messages and system calls.
std::string Join(const std::vector<std::string>& elements) {
  std::string out;
  for (const auto& e : elements) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out.empty() ? std::string(".") : out;
}

base::Error Errno(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Walks target one element at a time, with at as the place reached so far. From {"top"},
// "../lib/x" goes to {}, then {"lib"}, then {"lib", "x"}. The budget is passed by reference so
// that nested links draw on the same count.
std::optional<std::vector<std::string>> ResolveWithin(int root, std::vector<std::string> at, std::string_view target,
                                                      int& budget) {
  // An absolute target starts at the system's root, not below ours, so it never counts as inside.
  if (target.empty() || target.front() == '/') return std::nullopt;
  size_t pos = 0;
  // With <=, a target ending in "/" gets one last pass with an empty part, which is skipped and
  // moves pos past the end.
  while (pos <= target.size()) {
    size_t slash = target.find('/', pos);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to pop, so this ".." would climb out.
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    // Every element before this one is a folder itself, so only this one can be a link.
    const std::string path = Join(at);
    struct stat st {};
    // Following is off so that a link is seen as itself. A missing element, or one below a file,
    // ends the walk here.
    if (::fstatat(root, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) continue;
    if (--budget < 0) return std::nullopt;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(root, path.c_str(), text.data(), text.size());
    // readlinkat cuts a long text without an error, so a full buffer may hold only part of the
    // target and is not used.
    if (n < 0 || static_cast<size_t>(n) >= text.size()) return std::nullopt;
    text.resize(static_cast<size_t>(n));
    // A link's text is relative to the folder holding it, so the link's own name is dropped before
    // the walk goes on from there.
    at.pop_back();
    auto next = ResolveWithin(root, std::move(at), text, budget);
    if (!next) return std::nullopt;
    at = std::move(*next);
  }
  return at;
}

}  // namespace

int OpenChildFolder(int parent, const std::string& name, Walk walk) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#ifdef SYS_openat2
  // Relaxed order is enough because no other data depends on the flag. A thread that misses the
  // change just tries openat2 once more.
  if (walk == Walk::kAuto && !openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = kFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, parent, name.c_str(), &how, sizeof(how));
    if (fd >= 0) return static_cast<int>(fd);
    // Sandboxes that filter system calls answer ENOSYS or EPERM for one they do not know.
    if (errno != ENOSYS && errno != EPERM) return -1;
    openat2_missing.store(true, std::memory_order_relaxed);
  }
#else
  (void)walk;
#endif
  // O_NOFOLLOW guards the last element of a path only, which suffices because name is a single
  // element.
  return ::openat(parent, name.c_str(), kFlags | O_NOFOLLOW);
}

// Starts from a duplicate of root, so the caller keeps its own descriptor and an empty list of
// elements gives the root folder itself.
base::Result<Fd> OpenFolder(int root, const std::vector<std::string>& elements, bool create, Walk walk) {
  Fd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return base::Fail(Errno("dup", ".", errno));
  std::vector<std::string> done;
  for (const auto& name : elements) {
    done.push_back(name);
    int fd = OpenChildFolder(current.get(), name, walk);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means something appeared after the failed open. The second open then decides
      // whether it is a folder, under the same link rule.
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::Fail(Errno("mkdir", Join(done), errno));
      }
      fd = OpenChildFolder(current.get(), name, walk);
    }
    if (fd < 0) {
      // ELOOP and ENOTDIR mean a link or a file stands where a folder should be; EXDEV is
      // openat2's answer to a path leaving its start.
      if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return base::Fail(kErrThroughLink);
      return base::Fail(Errno("open", Join(done), errno));
    }
    current = Fd(fd);
  }
  return current;
}

std::optional<std::vector<std::string>> Resolve(int root, std::vector<std::string> at, std::string_view target) {
  int budget = kMaxLinks;
  return ResolveWithin(root, std::move(at), target, budget);
}

namespace {

// Owns one libarchive read handle. Copying is disabled because two owners would free it twice.
class ArchiveReader {
 public:
  ArchiveReader() : a_(archive_read_new()) {}
  ~ArchiveReader() { archive_read_free(a_); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  archive* get() { return a_; }
  base::Error Error() const {
    // libarchive returns null when it has recorded no message, hence the fixed text.
    const char* text = archive_error_string(a_);
    return base::Error(text != nullptr ? text : "archive error");
  }

 private:
  archive* a_;
};

// An entry's place below the destination.
struct Place {
  std::vector<std::string> elements{};  // never empty
  std::vector<std::string> folder() const { return {elements.begin(), elements.end() - 1}; }
  const std::string& leaf() const { return elements.back(); }
  std::string path() const { return Join(elements); }
};

// The place of an entry named `name`: its first `strip` elements dropped (a name with
// fewer is kept whole); nothing when nothing is left (the top folder itself); a refusal
// when it is absolute or climbs out.
std::optional<Place> PlaceOf(std::string_view name, int strip, std::string* refusal) {
  // With strip 1, "top/a.txt" becomes "a.txt". "top/" becomes empty and is skipped below without a
  // refusal.
  for (int i = 0; i < strip; ++i) {
    const size_t slash = name.find('/');
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') {
    *refusal = "its path is absolute";
    return std::nullopt;
  }
  Place place;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b", so a Place never holds "..".
    if (part == "..") {
      *refusal = "its path climbs out of the folder";
      return std::nullopt;
    }
    place.elements.emplace_back(part);
  }
  // A name such as "./" has no real element. Leaving refusal empty tells the caller to skip it,
  // not report it.
  if (place.elements.empty()) return std::nullopt;
  return place;
}

// Carries out one extraction. It borrows the root descriptor and the options, which must outlive
// it, and gathers the report, the byte total and the links made across all entries.
class Unpacker {
 public:
  Unpacker(int root, const Options& options, Walk walk) : root_(root), options_(options), walk_(walk) {}

  base::Result<Report> Run(ArchiveReader& reader) {
    std::vector<char> buffer(64 * 1024);
    while (true) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(reader.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // After a warning the entry is still usable; anything worse ends the run.
      if (r < ARCHIVE_WARN) return base::Fail(base::Errorf("failed to read tar header: {}", reader.Error()));
      // Counted before stripping and refusal, so skipped entries use up the limit too. With a
      // limit of 10, the 11th header fails.
      if (++report_.entries > options_.max_entries) {
        return base::Fail(fmt::format("archive holds more than {} entries", options_.max_entries));
      }
      const char* raw = archive_entry_pathname(entry);
      name_ = raw != nullptr ? raw : "";
      if (options_.flat) {
        PELTO_TRY(Flat(reader, entry, buffer));
        // Data left unread by a skipped or refused entry is passed over by the next header read.
        continue;
      }
      std::string refusal;
      auto place = PlaceOf(name_, options_.strip_components, &refusal);
      if (!place) {
        if (!refusal.empty()) Refuse(refusal);
        continue;
      }
      PELTO_TRY(One(reader, entry, *place, buffer));
    }
    // Must come after the last entry, since a link may name a file that is stored later in the
    // archive.
    CheckLinks();
    return std::move(report_);
  }

 private:
  // Files the reason under name_, so name_ must hold the right entry's name before each call.
  void Refuse(std::string reason) { report_.refused.push_back(Refused{.name = name_, .reason = std::move(reason)}); }

  // The entry's folder, made when missing; nothing (the entry refused) when its path runs
  // through a link.
  base::Result<std::optional<Fd>> FolderOf(const Place& place, bool create) {
    auto folder = OpenFolder(root_, place.folder(), create, walk_);
    if (folder) return std::optional<Fd>(std::move(*folder));
    // Two levels of outcome: an error ends the run, while an empty optional means the entry was
    // refused and the caller moves on.
    if (!folder.error().Is(kErrThroughLink)) {
      return base::Fail(base::Errorf("failed to create parent directory: {}", folder.error()));
    }
    Refuse(std::string(kErrThroughLink.text));
    return std::optional<Fd>();
  }

  base::Status One(ArchiveReader& reader, archive_entry* entry, const Place& place, std::vector<char>& buffer) {
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & options_.mode_mask);
    // Tested before the type, because a hard link entry can carry the type of a regular file.
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) return HardLink(place, hard);
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        auto folder = OpenFolder(root_, place.elements, true, walk_);
        if (!folder) {
          if (folder.error().Is(kErrThroughLink)) {
            Refuse(std::string(kErrThroughLink.text));
            return base::Ok();
          }
          return base::Fail(base::Errorf("failed to create directory: {}", folder.error()));
        }
        // Set through the open descriptor, so the path is not looked up again. The owner's bits
        // are forced on so later entries can be made inside: 0555 becomes 0755.
        if (::fchmod(folder->get(), mode | 0700) != 0) {
          return base::Fail(base::Errorf("failed to create directory: {}", Errno("chmod", place.path(), errno)));
        }
        return base::Ok();
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        // These targets can be refused from their text alone. A relative one is judged by
        // CheckLinks once all is unpacked.
        if (to == nullptr || *to == '\0' || *to == '/') {
          Refuse("its target leaves the folder");
          return base::Ok();
        }
        PELTO_ASSIGN_OR_RETURN(auto folder, FolderOf(place, true));
        if (!folder) return base::Ok();
        // symlinkat never replaces an existing name, so a taken name is a refusal and the earlier
        // entry stays.
        if (::symlinkat(to, folder->get(), place.leaf().c_str()) != 0) {
          if (errno == EEXIST) {
            Refuse("an entry of that name exists");
            return base::Ok();
          }
          return base::Fail(base::Errorf("failed to create symlink: {}", Errno("symlink", place.path(), errno)));
        }
        // The link may still lead outside at this point. It cannot divert later entries, because
        // the folder walk goes through no link.
        links_.push_back({.place = place, .name = name_});
        return base::Ok();
      }
      case AE_IFREG:
        return File(reader, place, mode, buffer);
      default:
        // Device nodes, fifos and sockets end here and are never created.
        Refuse("not a file, folder or link");
        return base::Ok();
    }
  }

  base::Status HardLink(const Place& place, std::string_view hard) {
    std::string refusal;
    // The target is a name within the archive, so it is stripped like an entry's own: with strip
    // 1, "top/a.txt" means "a.txt" below the destination.
    auto source = PlaceOf(hard, options_.strip_components, &refusal);
    if (!source) {
      Refuse("its target leaves the folder");
      return base::Ok();
    }
    // Nothing is created on the way to the source, which must already be there as a regular file
    // and not a link.
    auto source_folder = OpenFolder(root_, source->folder(), false, walk_);
    struct stat st {};
    if (!source_folder ||
        ::fstatat(source_folder->get(), source->leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      Refuse("its target is no file unpacked before");
      return base::Ok();
    }
    PELTO_ASSIGN_OR_RETURN(auto folder, FolderOf(place, true));
    if (!folder) return base::Ok();
    // Both ends are given as a folder descriptor and a leaf name. Flag 0 means a link at the
    // source would not be followed.
    if (::linkat(source_folder->get(), source->leaf().c_str(), folder->get(), place.leaf().c_str(), 0) != 0) {
      if (errno == EEXIST) {
        Refuse("an entry of that name exists");
        return base::Ok();
      }
      return base::Fail(base::Errorf("failed to create hard link: {}", Errno("link", place.path(), errno)));
    }
    return base::Ok();
  }

  // The mode matters only when the open creates the file, and the umask applies to it. A masked
  // mode of 0 is taken as 0644; an existing file is emptied and keeps its own mode.
  base::Status File(ArchiveReader& reader, const Place& place, mode_t mode, std::vector<char>& buffer) {
    PELTO_ASSIGN_OR_RETURN(auto folder, FolderOf(place, true));
    if (!folder) return base::Ok();
    // Never through a link at the last step either, and never blocking on a fifo.
    Fd fd(::openat(folder->get(), place.leaf().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                   mode == 0 ? 0644 : mode));
    if (fd.get() < 0) {
      // O_NOFOLLOW makes the open fail with ELOOP when the leaf itself is a link.
      if (errno == ELOOP) {
        Refuse("a link of that name exists");
        return base::Ok();
      }
      return base::Fail(base::Errorf("failed to create file: {}", Errno("open", place.path(), errno)));
    }
    struct stat st {};
    // Looks at what was really opened: a device, or a fifo that has a reader, can open for writing
    // and is turned away before any data is written.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Refuse("an entry of that name exists that is no file");
      return base::Ok();
    }
    return Copy(reader, fd, place.path(), buffer);
  }

  // An entry under the flat rule: a regular file straight into the destination under the
  // base name the rule gives, or nothing.
  base::Status Flat(ArchiveReader& reader, archive_entry* entry, std::vector<char>& buffer) {
    const auto type = archive_entry_filetype(entry);
    // Folders are passed over without a refusal, since the flat rule puts files straight into the
    // destination.
    if (type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr) return base::Ok();
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      Refuse("not a regular file");
      return base::Ok();
    }
    const FlatPlace place = options_.flat(name_);
    // An empty name is the rule's way of leaving an entry out, so it is not reported.
    if (place.name.empty()) return base::Ok();
    // The name is opened directly below the root, so it must be one element. A zero byte would end
    // the C string early: "a\0b" would open "a".
    if (place.name == "." || place.name == ".." || place.name.find('/') != std::string::npos ||
        place.name.find('\0') != std::string::npos) {
      Refuse("its name is no plain file name");
      return base::Ok();
    }
    const auto mode = static_cast<mode_t>(place.mode & 07777);
    Fd fd(::openat(root_, place.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == ELOOP) {
        Refuse("a link of that name exists");
        return base::Ok();
      }
      // Opening a folder for writing fails with EISDIR, so a name already taken by a folder
      // refuses just this entry.
      if (errno == EISDIR) {
        Refuse("an entry of that name exists that is no file");
        return base::Ok();
      }
      return base::Fail(base::Errorf("failed to create file: {}", Errno("open", place.name, errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      Refuse("an entry of that name exists that is no file");
      return base::Ok();
    }
    // The mode exactly, whatever the umask or an earlier entry of the same name left.
    if (::fchmod(fd.get(), mode) != 0) {
      return base::Fail(base::Errorf("failed to create file: {}", Errno("chmod", place.name, errno)));
    }
    // The descriptor was opened for writing before the mode was set, so even a file of mode 0444
    // still takes its content.
    return Copy(reader, fd, place.name, buffer);
  }

  // Streams the current entry's data to fd through the shared buffer. On failure the part already
  // written stays in the file.
  base::Status Copy(ArchiveReader& reader, const Fd& fd, const std::string& path, std::vector<char>& buffer) {
    while (true) {
      const la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
      if (n == 0) return base::Ok();
      if (n < 0) return base::Fail(base::Errorf("failed to write file: {}", reader.Error()));
      unpacked_ += n;
      // The total runs over all entries and is checked before the write, so data past the limit
      // never reaches the disk. With a limit of 100000, a first block of 65536 is written and a
      // second one fails at 131072.
      if (unpacked_ > options_.max_bytes) {
        return base::Fail(fmt::format("archive unpacks to more than {} bytes", options_.max_bytes));
      }
      // write may take less than it is given, so the loop goes on from off until the whole block
      // is out. An interrupted call is simply repeated.
      for (la_ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(fd.get(), buffer.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return base::Fail(base::Errorf("failed to write file: {}", Errno("write", path, errno)));
        off += w;
      }
    }
  }

  // Each link made, resolved from where it stands now that everything is out: removing
  // one may leave another leading nowhere, so until none is removed.
  void CheckLinks() {
    // Another round runs only after a removal, and each removal shortens links_, so the loop ends.
    for (bool removed = true; removed;) {
      removed = false;
      for (auto it = links_.begin(); it != links_.end();) {
        if (Stays(it->place)) {
          ++it;
          continue;
        }
        // name_ still holds the last entry read, so the link's own name is put back for the
        // report.
        name_ = it->name;
        Refuse("its target leaves the folder or is missing");
        it = links_.erase(it);
        removed = true;
      }
    }
  }

  // Whether the link at `place` leads to something inside; one that does not is removed.
  bool Stays(const Place& place) {
    // Reads the link again from disk and resolves it from its own folder. In {"top"}, "a.txt"
    // stays if top/a.txt exists, while "../../x" climbs past the root and the link is removed.
    auto folder = OpenFolder(root_, place.folder(), false, walk_);
    if (!folder) return false;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(folder->get(), place.leaf().c_str(), text.data(), text.size());
    // A text that fills the buffer may be cut short and cannot be judged, so it counts as not
    // staying.
    if (n >= 0 && static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      if (Resolve(root_, place.folder(), text)) return true;
    }
    (void)::unlinkat(folder->get(), place.leaf().c_str(), 0);
    return false;
  }

  struct Link {
    Place place;
    // The name as the archive gave it, kept because place has lost its stripped elements and the
    // report uses the full name.
    std::string name;
  };

  const int root_;
  const Options& options_;
  const Walk walk_;
  Report report_;
  std::string name_;  // of the entry at hand
  // Content bytes of all entries together, compared with max_bytes in Copy.
  int64_t unpacked_ = 0;
  std::vector<Link> links_;
};

}  // namespace

base::Result<Report> ExtractWith(const std::string& archive_path, const std::string& destination,
                                 const Options& options, Walk walk) {
  ArchiveReader reader;
  // The format follows from the file name alone; anything not ending in ".zip" is read as a tar,
  // gzipped or plain.
  const bool zip = archive_path.ends_with(".zip");
  if (zip) {
    archive_read_support_format_zip(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  // Checked first so that a missing or unreadable file is reported with the system's reason, apart
  // from a failure to read its format below.
  if (::access(archive_path.c_str(), R_OK) != 0) {
    return base::Fail(base::Errorf("failed to open archive: {}", Errno("open", archive_path, errno)));
  }
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    if (!zip) return base::Fail(base::Errorf("failed to create gzip reader: {}", reader.Error()));
    return base::Fail(base::Errorf("failed to open archive: {}", reader.Error()));
  }
  // The destination must already exist. Links in its own path are followed; the rule against links
  // begins beneath it.
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return base::Fail(base::Errorf("failed to open destination: {}", Errno("open", destination, errno)));
  }
  return Unpacker(root.get(), options, walk).Run(reader);
}

}  // namespace internal

base::Result<Report> Extract(const std::string& archive, const std::string& destination, const Options& options) {
  return internal::ExtractWith(archive, destination, options, internal::Walk::kAuto);
}

namespace {

namespace fs = std::filesystem;

// A folder beside `near` that does not exist yet, made with mode 0700.
base::Result<std::string> MakeSibling(const base::FileSystem& files, const fs::path& near, std::string_view tag) {
  // For "/srv/app" and the tag "old" the pattern is "/srv/.app-old-XXXXXX". Sharing the parent
  // folder lets a later rename move the folder without copying.
  return files.MakeTempDir((near.parent_path() / fmt::format(".{}-{}-XXXXXX", near.filename().string(), tag)).string());
}

}  // namespace

base::Result<Staging> Staging::Beside(const std::string& folder, const base::FileSystem& files) {
  // A trailing slash leaves a path without a file name, so "/srv/app/" is cut back to "/srv/app"
  // before its parent is taken.
  fs::path target = fs::path(folder);
  while (!target.empty() && !target.has_filename()) target = target.parent_path();
  // A parent that cannot be made shows in mkdtemp's failure.
  (void)files.MkdirAll(target.parent_path().string(), 0777);
  PELTO_ASSIGN_OR_RETURN(auto path, MakeSibling(files, target, "staging"));
  return Staging(files, target.string(), std::move(path));
}

Staging::Staging(Staging&& other) noexcept
    : fs_(other.fs_), folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  // A moved-from string may keep its text, and an empty path_ is what stops the destructor from
  // deleting a folder it has given up.
  other.path_.clear();
}

Staging::~Staging() {
  // A staging folder that was never put in place is removed with its content; a failure to do so
  // is ignored.
  if (!path_.empty()) (void)base::RemoveAll(*fs_, path_);
}

// Moves the present folder aside, renames the staged one into its place, then deletes the old one.
// Nothing old is deleted until the new folder stands.
base::Status Staging::Replace(uint32_t mode) {
  auto failed = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("error replacing {}: {}", folder_, cause));
  };
  std::string old;
  // Lstat sees a link as itself, so a link standing at the target is moved aside and what it
  // points to is left alone.
  if (fs_->Lstat(folder_)) {
    // Making the folder finds an unused name. It is removed again right after, so the rename finds
    // the name free even when the target is not a folder.
    PELTO_ASSIGN_OR_RETURN(old, MakeSibling(*fs_, fs::path(folder_), "old"));
    (void)fs_->Remove(old);
    if (auto moved = fs_->Rename(folder_, old); !moved) return failed(moved.error());
  }
  if (auto moved = fs_->Rename(path_, folder_); !moved) {
    // Puts the old content back when the new folder cannot take its place. path_ is kept, so the
    // destructor still clears the staging folder.
    if (!old.empty()) (void)fs_->Rename(old, folder_);
    return failed(moved.error());
  }
  // The staged folder now lives under folder_, so the destructor has nothing left to remove.
  path_.clear();
  (void)fs_->Chmod(folder_, static_cast<mode_t>(mode & 07777));
  // The new folder is already in place, so a failure to delete the old content does not fail the
  // call.
  if (!old.empty()) (void)base::RemoveAll(*fs_, old);
  return base::Ok();
}

}  // namespace pelto::unpack
