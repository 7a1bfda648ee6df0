/*
 * Holds the merged JSON configuration and the icon table in one lazily built instance guarded by a
 * shared mutex. Loading walks the roots in order and later files override earlier ones, building
 * the new tables aside before swapping them in. SetValue changes both the merged configuration
 * that readers see and the separate user part, and SaveConfig writes only the user part back to
 * each root. Reads return copies, so nothing handed out depends on the lock.
 */
#include "kz/res.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <spdlog/spdlog.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace kz {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Files merge in byte order of their names, so this one overrides a "10 base.json" in the same
// folder.
constexpr const char* kUserFile = "90 user.json";

// Turns "a/b/" into "/a/b". Both "" and "/" end up as "", the JSON pointer to the whole document.
// Only one trailing slash is removed.
std::string Normalize(std::string ptr)
{
    if (ptr.empty() || ptr.front() != '/') {
        ptr.insert(ptr.begin(), '/');
    }
    if (ptr.back() == '/') {
        ptr.pop_back();
    }
    return ptr;
}

// Decides when ReadOr falls back to its default. An empty string, 0 and false are real values and
// do not count as empty.
bool IsEmpty(const json& value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF, which bytes above 127 give where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The value at the pointer, or null when it does not resolve.
const json* Find(const json& root, const json::json_pointer& ptr)
{
    try {
        // The result points into root, so the caller must keep holding the lock while using it.
        return root.contains(ptr) ? &root.at(ptr) : nullptr;
    } catch (const json::out_of_range&) {
        return nullptr; // an array index too large to be one
    }
}

// Regular files (links followed) of a folder whose lower-cased extension is in the list, sorted by name
// as bytes. Filesystem errors are raised.
template <std::size_t N>
std::vector<fs::path> ListFiles(const fs::path& dir, const std::array<const char*, N>& extensions)
{
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string ext = Lower(entry.path().extension().string());
        if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order. Sorting fixes which file is applied last and
    // therefore wins.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// Truncates toward zero; a value outside the integer's range (or not a number) saturates with a warning.
template <typename I>
I Saturate(double value, const std::string& ptr)
{
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    // 2^31 or 2^64: the first value above the range, exact in a double.
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
    // Truncating before the range test lets -0.7 through for an unsigned type: it becomes -0.0,
    // which is not below 0, and gives 0.
    const double t = std::trunc(value);
    if (t >= lo && t < hi) {
        return static_cast<I>(t);
    }
    // NaN fails both comparisons above and so arrives here, where it becomes 0.
    const I result = std::isnan(t) ? I{0} : (t < lo ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max());
    spdlog::warn("Res: {} at {} is out of range, using {}", value, ptr, result);
    return result;
}

template <typename T>
T Convert(const json& value, const std::string& ptr)
{
    try {
        if constexpr (std::is_integral_v<T>) {
            if (value.is_number_float()) {
                return Saturate<T>(value.get<double>(), ptr);
            }
        }
        return value.get<T>();
    } catch (const json::type_error& e) {
        spdlog::error("Res: wrong type at {} - {}", ptr, e.what());
        // A value of the wrong type reaches the caller as an exception, and does not silently turn
        // into the default.
        throw;
    }
}

// Writes the whole text to the file and flushes it to the disk. Returns false when the file cannot be
// opened; raises std::system_error when writing fails.
bool WriteFile(const fs::path& file, const std::string& text)
{
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) {
        return false;
    }
    // The order matters: fflush hands the buffered bytes to the system, and only then can fsync
    // force them to the disk.
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
                         ::fsync(fileno(f)) == 0;
    // Saved before fclose, which may overwrite errno. The file is closed even after a failed
    // write, so the handle does not leak.
    const int error = errno;
    if (std::fclose(f) != 0 || !written) {
        throw std::system_error(written ? errno : error, std::generic_category(), "write");
    }
    return true;
}

} // namespace

// The flag is set only once both loads have succeeded. The fallback icon comes from the first
// root, which is the source tree when there is one.
Res::Res(bool* constructed) : default_icon_(GetRoots().front() / "res" / "icons" / "unknown.png")
{
    DoLoadConfig();
    DoLoadIcons();
    *constructed = true;
}

Res& Res::Instance(bool* constructed)
{
    // The initialiser runs for the first caller only, so constructed stays untouched in later
    // calls. If loading throws, the instance does not exist and the next call tries again.
    static Res instance(constructed);
    return instance;
}

Res& Res::Instance()
{
    bool constructed = false;
    return Instance(&constructed);
}

json Res::Get(std::string ptr)
{
    return Lookup(Normalize(std::move(ptr)));
}

// Expects a pointer that went through Normalize. A failed first load is logged and reads as null,
// so ReadOr then gives its default; a malformed pointer throws before the instance is touched.
json Res::Lookup(const std::string& normalized_ptr)
{
    const json::json_pointer pointer(normalized_ptr);
    Res* res = nullptr;
    try {
        res = &Instance();
    } catch (const std::exception& e) {
        spdlog::error("Res: configuration not loaded - {}", e.what());
        return nullptr;
    }
    std::shared_lock lock(res->mutex_);
    const json* value = Find(res->config_, pointer);
    return value ? *value : json();
}

template <typename T>
T Res::ReadOr(const T& def, std::string ptr)
{
    ptr = Normalize(std::move(ptr));
    const json value = Lookup(ptr);
    return IsEmpty(value) ? def : Convert<T>(value, ptr);
}

// The template body is visible only here, so other source files can link against just these four
// types.
template int Res::ReadOr<int>(const int&, std::string);
template std::uint64_t Res::ReadOr<std::uint64_t>(const std::uint64_t&, std::string);
template double Res::ReadOr<double>(const double&, std::string);
template std::string Res::ReadOr<std::string>(const std::string&, std::string);

bool Res::Has(std::string ptr)
{
    // The text is not normalised here: it must be empty or start with a slash, or parsing throws.
    // A stored null counts as present.
    const json::json_pointer pointer(ptr);
    Res& res = Instance();
    std::shared_lock lock(res.mutex_);
    return Find(res.config_, pointer) != nullptr;
}

void Res::SetValue(json value, std::string ptr)
{
    ptr = Normalize(std::move(ptr));
    Res& res = Instance();
    std::unique_lock lock(res.mutex_);
    try {
        const json::json_pointer pointer(ptr);
        // The merged copy makes the value visible to readers at once, and the user copy is what
        // SaveConfig writes. Nothing reaches the disk until then.
        res.config_[pointer] = value;
        res.user_[pointer] = value;
        spdlog::debug("Res: set {} = {}", ptr, value.dump());
    } catch (const std::exception& e) {
        spdlog::error("Res: failed to set {} - {}", ptr, e.what());
    }
}

void Res::SaveConfig()
{
    Res& res = Instance();
    std::string text;
    try {
        // Released before SaveTo runs, because SaveTo locks the same mutex, which is not
        // recursive.
        std::shared_lock lock(res.mutex_);
        text = res.user_.dump(4);
    } catch (const std::exception& e) {
        // Not valid UTF-8: every file keeps what it had.
        for (const fs::path& root : GetRoots()) {
            spdlog::error("Res: failed to save user config to {} - {}",
                          (root / "res" / "config" / kUserFile).string(), e.what());
        }
        return;
    }
    for (const fs::path& root : GetRoots()) {
        res.SaveTo(root / "res" / "config" / kUserFile, text);
    }
}

// Writes a temporary file beside the target and renames it over the target, so a failed write
// leaves the old file whole. Errors are logged and not raised, which lets SaveConfig go on to the
// next root.
void Res::SaveTo(const fs::path& file, const std::string& text)
{
    fs::path tmp = file;
    tmp += ".tmp";
    try {
        fs::create_directories(file.parent_path());
        if (!WriteFile(tmp, text)) {
            spdlog::error("Res: failed to open {} for writing", tmp.string());
            return;
        }
        bool keep_aside = false;
        {
            std::shared_lock lock(mutex_);
            keep_aside = unreadable_user_files_.contains(file);
        }
        // The unreadable file may have been removed since loading, and renaming a missing file
        // would throw and abandon the save.
        if (keep_aside && fs::exists(file)) {
            fs::path bad = file;
            bad += ".bad";
            fs::rename(file, bad);
            spdlog::warn("Res: kept unreadable {} as {}", file.string(), bad.string());
        }
        fs::rename(tmp, file);
        // The file now holds what was just saved. If it stayed marked, the next save would move
        // this good copy over the .bad one.
        if (keep_aside) {
            std::unique_lock lock(mutex_);
            unreadable_user_files_.erase(file);
        }
        spdlog::info("Res: saved user config to {}", file.string());
    } catch (const std::exception& e) {
        std::error_code ec;
        // The overload with an error code does not throw for a filesystem error, so a failed
        // clean-up cannot hide the original one.
        fs::remove(tmp, ec);
        spdlog::error("Res: failed to save user config to {} - {}", file.string(), e.what());
    }
}

void Res::LoadConfig()
{
    bool constructed = false;
    Res& res = Instance(&constructed);
    // When this very call built the instance, the constructor has just loaded everything and a
    // second pass would be wasted.
    if (!constructed) {
        res.DoLoadConfig();
    }
}

// Raises when a folder cannot be created or listed, leaving the current configuration as it was. A
// successful reload replaces values set in memory but not saved.
void Res::DoLoadConfig()
{
    static constexpr std::array<const char*, 1> kExtensions{".json"};
    json config;
    json user;
    std::set<fs::path> unreadable;
    for (const fs::path& root : GetRoots()) {
        const fs::path dir = root / "res" / "config";
        fs::create_directories(dir);
        for (const fs::path& file : ListFiles(dir, kExtensions)) {
            const bool is_user = file.filename() == kUserFile;
            json value;
            try {
                std::ifstream in(file, std::ios::binary);
                if (!in) {
                    throw std::system_error(errno, std::generic_category(), "open");
                }
                in >> value;
            } catch (const std::exception& e) {
                // A file that cannot be read contributes nothing, so it cannot wipe what came before.
                spdlog::warn("Res: failed to read {}", file.string());
                spdlog::debug("Res: {}: {}", file.string(), e.what());
                if (is_user) {
                    unreadable.insert(file);
                }
                continue;
            }
            if (is_user) {
                // User files are not merged with each other: the one from the last root that has a
                // readable one becomes the user part.
                user = value;
                spdlog::debug("Res: loaded existing user config from {}", file.string());
            }
            // Objects merge key by key, null removes a key, and arrays are replaced whole:
            // {"a":1,"b":2} patched with {"a":3,"b":null} leaves {"a":3}.
            config.merge_patch(value);
        }
    }
    if (IsEmpty(user)) {
        // Keeps the saved file an object: with no user settings it would otherwise be written as
        // null.
        user = json::object();
    }
    std::unique_lock lock(mutex_);
    config_ = std::move(config);
    user_ = std::move(user);
    unreadable_user_files_ = std::move(unreadable);
}

void Res::LoadIcons()
{
    bool constructed = false;
    Res& res = Instance(&constructed);
    if (!constructed) {
        res.DoLoadIcons();
    }
}

void Res::DoLoadIcons()
{
    static constexpr std::array<const char*, 9> kExtensions{".png", ".jpg",  ".jpeg", ".bmp", ".ico",
                                                            ".gif", ".svg", ".tiff", ".webp"};
    std::unordered_map<std::string, fs::path> icons;
    for (const fs::path& root : GetRoots()) {
        const fs::path dir = root / "res" / "icons";
        if (!fs::exists(dir)) {
            continue;
        }
        try {
            for (const fs::path& file : ListFiles(dir, kExtensions)) {
                // The key is the name without its extension, so "x.jpg" and "x.png" collide. The
                // later in sort order wins, here the .png, and a later root overrides an earlier
                // one.
                icons[file.stem().string()] = file;
            }
        } catch (const std::exception& e) {
            spdlog::warn("Res: failed to load icons from {} - {}", dir.string(), e.what());
        }
    }
    const std::size_t count = icons.size();
    {
        std::unique_lock lock(mutex_);
        icons_ = std::move(icons);
    }
    spdlog::info("Res: loaded {} icons", count);
}

fs::path Res::GetIcon(const std::string& name)
{
    Res& res = Instance();
    {
        std::shared_lock lock(res.mutex_);
        if (auto it = res.icons_.find(name); it != res.icons_.end()) {
            return it->second;
        }
    }
    spdlog::debug("Res: icon '{}' not found, using default", name);
    // Set only in the constructor, so it can be read without the lock.
    return res.default_icon_;
}

bool Res::HasIcon(const std::string& name)
{
    Res& res = Instance();
    std::shared_lock lock(res.mutex_);
    // False for names that GetIcon would answer with the default icon.
    return res.icons_.contains(name);
}

} // namespace kz
