#pragma once
// The plugin's log and its fatal report.
//
// `write` sends one already formatted line to spdlog's default logger, which after
// start-up is the plugin's own logger ("global": a truncating file in the host's log
// folder plus the debugger output). The level test comes first, so a filtered line
// costs only the caller's formatting. Any thread may log.
//
// `fatal` is for failures after which the plugin cannot work: it logs the message at
// critical level, shows "{file}({line}): {message}" in a message box captioned with the
// plugin's file name, and ends the process with exit code 1. It never returns.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace SFSE::log
{
	namespace level
	{
		inline constexpr int trace = 0;
		inline constexpr int debug = 1;
		inline constexpr int info = 2;
		inline constexpr int warn = 3;
		inline constexpr int err = 4;
		inline constexpr int critical = 5;
	}

	// The host's log folder: Documents\My Games\Starfield\SFSE\Logs, or no value when
	// Windows cannot name the Documents folder. The folder is not created here.
	std::optional<std::filesystem::path> log_directory();

	void write(int level, std::string_view message, std::source_location location = std::source_location::current());

	// Wide text (a path, a Windows message) as the UTF-8 of a log line.
	std::string to_utf8(std::wstring_view text);

	[[noreturn]] void fatal(std::string_view message, std::source_location location = std::source_location::current());
	[[noreturn]] void fatal(std::wstring_view message, std::source_location location = std::source_location::current());

	// Formatting front ends that keep the caller's source location:
	//     SFSE::log::info("Init {} queued hooks", count);
#define VH_LOG_LEVEL_FUNCTION(name, lvl)                                                          \
	template <class... Args>                                                                       \
	struct name                                                                                    \
	{                                                                                              \
		name(fmt::format_string<Args...> format, Args&&... args,                                    \
			std::source_location location = std::source_location::current())                      \
		{                                                                                          \
			write(lvl, fmt::format(format, std::forward<Args>(args)...), location);                 \
		}                                                                                          \
	};                                                                                             \
	template <class... Args>                                                                       \
	name(fmt::format_string<Args...>, Args&&...) -> name<Args...>;

	VH_LOG_LEVEL_FUNCTION(debug, level::debug)
	VH_LOG_LEVEL_FUNCTION(info, level::info)
	VH_LOG_LEVEL_FUNCTION(warn, level::warn)
	VH_LOG_LEVEL_FUNCTION(error, level::err)
#undef VH_LOG_LEVEL_FUNCTION
}
