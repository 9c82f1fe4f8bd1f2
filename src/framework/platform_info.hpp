#pragma once
// What the program reports about the platform it was built for, and the platform's names for
// things the tools compare against. One table a platform; this build's is chosen below.
#include <string_view>

namespace pv::platform_info {

#if defined(_WIN32)
inline constexpr std::string_view kOs = "windows";
inline constexpr std::string_view kOwnExecutable = "pimvorra.exe";
inline constexpr char kImagePathSeparator = '\\';
inline constexpr std::string_view kShortcutExtension = "lnk";
// How the texts the model reads name the platform, its application shortcuts and its paths.
inline constexpr std::string_view kOsDisplayName = "Windows";
inline constexpr std::string_view kShortcutsName = "Start Menu shortcuts";
inline constexpr std::string_view kExampleFolder = "C:\\Projects";
inline constexpr std::string_view kExampleUserFile = "C:\\Users\\me\\file.txt";
#else
inline constexpr std::string_view kOs = "linux";
// The name of our own executable as process_image_path() reports it (compared ignoring ASCII case).
inline constexpr std::string_view kOwnExecutable = "pimvorra";
inline constexpr char kImagePathSeparator = '/';
// Desktop entries play the part of the Start-menu shortcuts.
inline constexpr std::string_view kShortcutExtension = "desktop";
inline constexpr std::string_view kOsDisplayName = "Linux";
inline constexpr std::string_view kShortcutsName = "the desktop entries of the application menu";
inline constexpr std::string_view kExampleFolder = "/home/me/Projects";
inline constexpr std::string_view kExampleUserFile = "/home/me/file.txt";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

}  // namespace pv::platform_info
