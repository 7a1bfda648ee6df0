#pragma once

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "kz/dirs.h"

namespace kz {

// The process-wide configuration store.
//
// The ".json" files of "res/config" of every root (kz::GetRoots) are merged in name order by JSON merge
// patch into one tree, read by JSON pointer with a typed default at the point of use. "90 user.json" is
// also kept as the user layer: Set writes into the merged tree and the user layer, SaveConfig writes the
// user layer back into every root. Icons are found by file stem in "res/icons" of every root.
//
// A pointer without a leading "/" gets one and a trailing "/" is dropped (Get, GetOr, Set; not Has).
// Every member is static and may be called from any thread; reads copy their value out under a lock.
class Res {
public:
    using json = nlohmann::json;

    // The singleton, built and loaded on first use.
    static Res& Instance();

    // The value at the pointer, or null when the pointer does not resolve (or nothing could be loaded).
    // A malformed pointer escape raises the JSON library's parse error.
    static json Get(std::string ptr);
    template <typename A, typename... Args>
    static json Get(fmt::format_string<A, Args...> format, A&& arg, Args&&... args)
    {
        return Get(fmt::format(format, std::forward<A>(arg), std::forward<Args>(args)...));
    }

    // The value at the pointer converted to T, or def when it is absent, null, {} or []. A value of
    // another type raises the JSON library's type error (302) after a log line naming the pointer; a
    // floating value outside the range of an integer type saturates with a warning.
    // T is int, std::uint64_t (std::size_t), double or std::string.
    template <typename T>
    static T GetOr(const T& def, std::string ptr)
    {
        static_assert(std::is_same_v<T, int> || std::is_same_v<T, std::uint64_t> || std::is_same_v<T, double> ||
                          std::is_same_v<T, std::string>,
                      "Res::GetOr reads int, std::uint64_t, double or std::string");
        return ReadOr<T>(def, std::move(ptr));
    }
    template <typename T, typename A, typename... Args>
    static T GetOr(const T& def, fmt::format_string<A, Args...> format, A&& arg, Args&&... args)
    {
        return GetOr<T>(def, fmt::format(format, std::forward<A>(arg), std::forward<Args>(args)...));
    }

    // Whether the pointer, taken unchanged, resolves. A non-empty pointer without a leading "/" raises the
    // JSON library's parse error.
    static bool Has(std::string ptr);
    template <typename A, typename... Args>
    static bool Has(fmt::format_string<A, Args...> format, A&& arg, Args&&... args)
    {
        return Has(fmt::format(format, std::forward<A>(arg), std::forward<Args>(args)...));
    }

    // Writes the value into the merged configuration and the user layer, creating missing parents.
    // Nothing is saved. A failure is logged, never thrown.
    template <typename T>
    static void Set(const T& value, std::string ptr)
    {
        SetValue(json(value), std::move(ptr));
    }

    // Writes the user layer to "90 user.json" in every root's config folder (through a temporary file, so
    // a failed save leaves the old file whole). Failures are logged, never thrown.
    static void SaveConfig();
    // Merges the configuration files again; unsaved values are lost. Filesystem errors are raised and keep
    // the configuration that was loaded before.
    static void LoadConfig();
    // Fills the icon table again from every root's icon folder.
    static void LoadIcons();
    // The icon's file, or the default icon "unknown.png" when the name is not known.
    static std::filesystem::path GetIcon(const std::string& name);
    static bool HasIcon(const std::string& name);

    Res(const Res&) = delete;
    Res& operator=(const Res&) = delete;

private:
    explicit Res(bool* constructed);
    static Res& Instance(bool* constructed);
    static json Lookup(const std::string& normalized_ptr);
    template <typename T>
    static T ReadOr(const T& def, std::string ptr);
    static void SetValue(json value, std::string ptr);

    void DoLoadConfig();
    void DoLoadIcons();
    void SaveTo(const std::filesystem::path& file, const std::string& text);

    mutable std::shared_mutex mutex_;
    json config_;
    json user_;
    std::unordered_map<std::string, std::filesystem::path> icons_;
    std::filesystem::path default_icon_;
    // User files that could not be read: kept aside as "<name>.bad" before a save replaces them.
    std::set<std::filesystem::path> unreadable_user_files_;
};

} // namespace kz
