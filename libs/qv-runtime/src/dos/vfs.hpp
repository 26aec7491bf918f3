// The guest file system. The game believes it is installed in C:\QV of a DOS machine with its
// CD in drive D:. Two host places make that view:
// - the C: drive folder inside the data folder: the guest's C:\, which receives everything the
//   game writes (C:\QV is its subfolder QV);
// - the game's copy: the installed game folder, or the ISO 9660 file system of the CD image.
// Under C:\QV a file of the C: drive folder hides the file of the same name in the game's copy;
// any other name there comes from the game's copy. D: is the CD image, read-only.
//
// DOS path text: drive letter, colon, backslash and components joined by backslashes, upper
// case, without "." or ".." components and without a trailing backslash (C:\QV\SAVE\GAME1.SAV);
// a drive root is C:\.
//
// Path safety. A guest path reaches the host only as DOS names, one component at a time; the
// game's own names are plain upper-case 8.3 names. A component is a DOS name when:
// - it is a base of 1 to 8 characters, optionally followed by one "." and an extension of 1
//   to 3 characters (so no trailing dot, no second dot, no empty base);
// - every character is A-Z, 0-9 or one of ! # $ % & ' ( ) - @ ^ _ ` { } ~ (after upper-casing:
//   no space, no control character, none of < > : " / \ | ? * +  , ; = [ ], nothing above 7Fh;
//   so no drive letter or stream name inside a component);
// - its base is not a device name: NUL, CON, AUX, PRN, CLOCK$, CONIN$, CONOUT$, COM0-COM9,
//   LPT0-LPT9 (with or without an extension).
// `dos_path` keeps ".." at a drive's root at the root, as DOS does, and refuses control
// characters or a colon anywhere but after the drive letter, and a path text longer than DOS
// allows (error 3). Every function that maps a DOS path to the
// host (`resolve`, `installed_path`, `writable_path`, `list_dir`, `read_tail`) refuses a path
// with a component that is not a DOS name: not found, nothing, or an error code. A host path
// is used only when it stays inside its root (the C: drive folder or the installed folder)
// after every symbolic link, junction or other redirection on its way has been followed;
// anything that leads outside, or cannot be followed (a link whose target is gone), counts as
// absent (reading) or access denied (writing).
// Listings hold only entries whose names are DOS names and, on the host, stay inside their
// root and are folders or regular files (pipes, sockets and devices count as absent
// everywhere). A host folder's entries are listed in name order, so that a listing does not
// depend on the host's own order.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disc.hpp"
#include "iso9660.hpp"

namespace qv::vfs {

// DOS error codes given by this module.
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kPathNotFound = 3;
inline constexpr uint16_t kAccessDenied = 5;

// The longest DOS path text: DOS keeps a full file name in a 128-byte buffer with its zero.
inline constexpr size_t kMaxPathText = 127;
// The longest DOS path text of a current directory: DOS keeps it in 67 bytes with its zero, so
// that function 47h's 64-byte buffer holds it without the drive, colon and backslash.
inline constexpr size_t kMaxDirectoryText = 66;

inline constexpr uint8_t kDriveC = 2;
inline constexpr uint8_t kDriveD = 3;
inline constexpr size_t kDrives = 26;

// "\" for every drive, "\QV" for C:.
std::array<std::string, kDrives> initial_current_dirs();

struct Vfs {
    // The host folder that is the guest's C:\ (C:\QV is its subfolder QV).
    std::filesystem::path c_drive;
    // One current directory per drive A: to Z:, each the path after "X:" with a leading
    // backslash ("\" for a root); all "\" at first, except C: with "\QV".
    std::array<std::string, kDrives> current_dirs = initial_current_dirs();
    // The current drive, 0 = A:; C: at first.
    uint8_t current_drive = kDriveC;
    // The game's copy: at most one of the installed folder and the disc's file system.
    std::optional<std::filesystem::path> installed;
    std::optional<iso9660::IsoFs> iso;  // refers to *disc
    // The CD image the game was mounted from, shared with MSCDEX and CD audio.
    std::shared_ptr<disc::DiscImage> disc;

    // Whether an ISO 9660 file system is mounted (drive D: exists).
    bool has_disc_fs() const { return iso.has_value(); }
};

// The result of resolving a DOS path.
enum class TargetKind : uint8_t { NotFound, HostFile, HostDirectory, DiscFile, DiscDirectory };

struct VfsTarget {
    TargetKind kind = TargetKind::NotFound;
    std::filesystem::path host;  // HostFile, HostDirectory
    iso9660::DirEntry entry;     // DiscFile, DiscDirectory
    // A host target inside the C: drive folder (the only place the game may delete or
    // rename); false for the installed folder and the disc.
    bool in_c_drive = false;

    bool found() const { return kind != TargetKind::NotFound; }
    bool is_directory() const { return kind == TargetKind::HostDirectory || kind == TargetKind::DiscDirectory; }
    bool is_file() const { return kind == TargetKind::HostFile || kind == TargetKind::DiscFile; }
    bool on_disc() const { return kind == TargetKind::DiscFile || kind == TargetKind::DiscDirectory; }
};

// One entry of a directory listing.
struct DirListEntry {
    std::string name;  // upper case
    uint32_t size = 0;  // FFFFFFFFh when larger
    uint16_t date = 0;  // DOS date
    uint16_t time = 0;  // DOS time
    uint8_t directory = 0;
    uint8_t read_only = 0;
    bool operator==(const DirListEntry&) const = default;
};

// A moment of the proleptic Gregorian calendar (UTC).
struct CivilTime {
    int64_t year = 1970;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    bool operator==(const CivilTime&) const = default;
};

// Mounts the installed game folder; "{} is not a folder" when it is not one.
std::expected<Vfs, std::string> mount_folder(const std::filesystem::path& game,
                                             const std::filesystem::path& c_drive);
// Mounts an opened CD image: its ISO 9660 file system is the game's copy and drive D:;
// iso9660::open's error text when it has none.
std::expected<Vfs, std::string> mount_disc(std::shared_ptr<disc::DiscImage> disc,
                                           const std::filesystem::path& c_drive);
// Creates QV in the C: drive folder (with missing parents; "cannot create {}: {}") and returns
// the Vfs over the game's copy given (an installed folder, or a disc with its file system).
std::expected<Vfs, std::string> make(const std::filesystem::path& c_drive,
                                     std::optional<std::filesystem::path> installed,
                                     std::shared_ptr<disc::DiscImage> disc,
                                     std::optional<iso9660::IsoFs> iso);

// A DOS path text split into its drive index (first character minus "A") and the rest after
// the first three characters, trailing backslashes removed.
struct SplitPath {
    uint8_t drive = 0;
    std::string rest;
    bool operator==(const SplitPath&) const = default;
};
SplitPath split_path(std::string_view dos_path);

// The DOS path text of a guest path's bytes: read as UTF-8 (invalid sequences replaced), "/"
// becomes "\", ASCII letters upper case, the drive's current directory applied to a relative
// path, empty and "." components dropped, ".." folded (at a root it stays at the root). Error 3
// (path not found) for a control character or a colon other than the drive's, and for a result
// longer than kMaxPathText characters.
std::expected<std::string, uint16_t> dos_path(const Vfs& vfs, std::span<const uint8_t> bytes);
std::expected<std::string, uint16_t> dos_path(const Vfs& vfs, std::string_view text);

// Whether one path component is a DOS name by the rules above (upper-case input).
bool is_dos_name(std::string_view component);

// What a DOS path names: the C: drive folder first, then under C:\QV the game's copy; D: the
// disc. Not found for anything else, and for any path that breaks the safety rules.
VfsTarget resolve(const Vfs& vfs, std::string_view dos_path);

// The installed folder joined with each component of a path below C:\QV ("" for C:\QV
// itself); nothing without an installed folder or when a component is not a DOS name.
std::optional<std::filesystem::path> installed_path(const Vfs& vfs, std::string_view below_qv);

// The host path through which the game writes a file of the C: drive. Missing parent folders
// are created when the guest can see the parent (in the C: drive folder or the game's copy).
// With `copy` set, a file that exists only in the game's copy is first copied into the C:
// drive folder, under a temporary name first and then renamed into place, so that a failed
// copy never hides the game's file. Errors: 5 for another drive, for the drive root, for a
// device name as the file's name and for a path that would lead out of the C: drive folder
// or whose copy fails; 3 for a parent the guest cannot see or a component that is not a DOS
// name.
std::expected<std::filesystem::path, uint16_t> writable_path(const Vfs& vfs, std::string_view dos_path,
                                                             bool copy);

// The entries of a folder, each name once: the C: drive folder's entries first, then under
// C:\QV those of the game's copy not present there; D: the disc's, read-only. No "." or "..".
std::vector<DirListEntry> list_dir(const Vfs& vfs, std::string_view dos_path);

// Seconds since 1970-01-01 00:00:00 UTC as a civil date and time.
CivilTime civil_from_unix(int64_t seconds);
// DOS date ((year - 1980) x 512 + month x 32 + day; years before 1980 give 0, years after
// 2107 give 127) and DOS time (hour x 2048 + minute x 32 + second / 2).
uint16_t dos_date(const CivilTime& t);
uint16_t dos_time(const CivilTime& t);

// The last min(n, size) bytes of a file, or nothing (also when that is more than 64 MiB).
std::optional<std::vector<uint8_t>> read_tail(const Vfs& vfs, std::string_view dos_path, uint64_t n);

// The entry names of one of the game's DAT archives, read from its tail; nothing on failure.
std::optional<std::vector<std::string>> archive_entry_names(const Vfs& vfs, std::string_view dos_path);

// A whole file of the game's copy, by its path inside the copy (in the installed folder
// relative to its top; on the disc from its root), bypassing the C: drive folder. Used to read
// the executable. Errors: "{}: {}" (host path, system error text) for the folder;
// "{} not found on the disc" (the path) or the disc error's text for the disc; "no game folder or
// ISO 9660 file system is mounted" for a Vfs made without either.
std::expected<std::vector<uint8_t>, std::string> read_game_file(const Vfs& vfs, std::string_view path);

}  // namespace qv::vfs
