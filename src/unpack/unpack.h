// Unpacking ".tar.gz" and ".zip" archives into a folder the program confines, such as the
// staging folder of a runtime install.
//
// Nothing is ever written outside the destination, whatever the archive holds:
// - every entry is created relative to the destination's descriptor, each folder on its
//   way opened beneath the one before without following links (openat2 with
//   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else openat with
//   O_NOFOLLOW); an entry whose path runs through a link, one the archive made included,
//   is refused, and so is one whose name is absolute or climbs out;
// - symbolic links are made as the archive says (an absolute target is refused at once),
//   and once every entry is out each is resolved from where it stands, through the links
//   it meets, as the kernel would: a link that leaves the destination, or leads nowhere,
//   is removed again. Links are never followed while unpacking, so one that points out
//   is harmless until then;
// - hard links only to regular files unpacked before; devices, fifos and sockets are
//   skipped; file modes are masked; entry count and unpacked bytes are capped.
// What was left out is reported, entry by entry, so the caller can say so.
//
//   unpack::Options options{.strip_components = 1};
//   PELTO_ASSIGN_OR_RETURN(auto report, unpack::Extract(archive, staging, options));
//   for (const auto& r : report.refused) logger::Printf("left out {}: {}", r.name, r.reason);
//
// The destination must exist; only this call writes into it while it runs. Extract keeps
// no state and may run on several threads for different destinations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace pelto::unpack {

// Where a regular file goes under the flat entry rule: a plain base name in the
// destination and the file's exact mode, or an empty name to pass the entry over without
// a report line.
struct FlatPlace {
  std::string name{};
  uint32_t mode = 0644;
};
using FlatRule = std::function<FlatPlace(std::string_view entry_name)>;

struct Options {
  // Leading path elements dropped from each entry; an entry with fewer is kept whole.
  int strip_components = 0;
  uint32_t mode_mask = 0755;              // applied to file and folder modes
  int64_t max_entries = 10000;            // more entries fail the call
  int64_t max_bytes = int64_t{16} << 30;  // more unpacked bytes fail the call
  // The flat entry rule, for installers that take a few files out of an archive and none
  // of its folders: when set, only regular files reach the destination, each directly in
  // it under the base name `flat` gives for the entry's full name (strip_components and
  // mode_mask play no part). Folders are passed over; links and every other kind are left
  // out ("not a regular file"), and so is a name that is not a plain base name ("", ".",
  // "..", or one holding "/": "its name is no plain file name"). A later entry of the same
  // name replaces an earlier one.
  FlatRule flat{};
};

struct Refused {
  std::string name{};    // the entry's name as the archive gives it
  std::string reason{};  // "its path runs through a link", "its target leaves the folder", ...
};

struct Report {
  int64_t entries = 0;             // entries read from the archive
  std::vector<Refused> refused{};  // in archive order; removed links after the rest
};

// Unpacks `archive` (".zip" by its name, else gzip-compressed tar) into `destination`.
// Errors: "failed to open archive: <reason>", "failed to create gzip reader: <reason>"
// (a tar archive that does not start as one), "failed to read tar header: <reason>",
// "archive holds more than <n> entries", "archive unpacks to more than <n> bytes",
// "failed to create file: <reason>" and the like for the destination's own failures.
// A failed call may leave part of the archive in the destination.
base::Result<Report> Extract(const std::string& archive, const std::string& destination, const Options& options);

// A fresh folder (mode 0700) beside `folder` to unpack into, named ".<folder>-staging-*";
// removed with its content when dropped, unless Replace put it in the place of `folder`.
// An install that fails half-way so never touches the folder in use. Every step goes
// through the file system it is given (the machine's own unless a test injects one), so a
// full disk, a link that cannot be made or a folder that vanishes can be shown to leave
// the folder in use as it was.
//
//   PELTO_ASSIGN_OR_RETURN(auto staging, unpack::Staging::Beside(bin));
//   PELTO_TRY(unpack::Extract(archive, staging.path(), options));
//   ... check what came out ...
//   PELTO_TRY(staging.Replace());
class Staging {
 public:
  // Makes the parent folders of `folder` when missing. Errors: "mkdtemp <pattern>: <reason>".
  // `fs` must outlive the Staging.
  static base::Result<Staging> Beside(const std::string& folder, const base::FileSystem& fs = base::RealFileSystem());
  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  Staging(const Staging&) = delete;
  ~Staging();

  const std::string& path() const { return path_; }
  // Puts the staging folder in the place of the folder, with mode `mode`. A folder there
  // is renamed aside first, put back when the swap fails, and removed once it succeeded.
  // Errors: "error replacing <folder>: rename <from> <to>: <reason>".
  base::Status Replace(uint32_t mode = 0755);

 private:
  Staging(const base::FileSystem& fs, std::string folder, std::string path)
      : fs_(&fs), folder_(std::move(folder)), path_(std::move(path)) {}
  const base::FileSystem* fs_;
  std::string folder_;
  std::string path_;  // empty once replaced or moved from
};

}  // namespace pelto::unpack
