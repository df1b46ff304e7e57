/*
 * Writes log lines through spdlog's default logger, ends the process on fatal errors and opens the
 * log file. Both fatal overloads build the box text, log the message, show the box and then
 * terminate, so control does not return to the caller. Wide text is turned into UTF-8 before it is
 * logged. write looks up the default logger on each call, so lines move to the file once InitLog
 * has installed its logger.
 */
#include "SFSE/Logger.h"

#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include <windows.h>
#include <shlobj.h>

#include "LogFile.h"
#include "SFSE/FatalText.h"
#include "Platform/PluginModule.h"

namespace SFSE::log
{
	std::optional<std::filesystem::path> log_directory()
	{
		PWSTR known = nullptr;
		const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &known);
		std::optional<std::filesystem::path> folder;
		if (FAILED(result) || known == nullptr) {
			write(level::err, "failed to get known folder path");
		} else {
			// The path copies the text, so the buffer can be freed below whichever branch ran;
			// CoTaskMemFree accepts null.
			folder = std::filesystem::path(known) / L"My Games" / L"Starfield" / L"SFSE" / L"Logs";
		}
		::CoTaskMemFree(known);
		return folder;
	}

	std::string to_utf8(std::wstring_view text)
	{
		// WideCharToMultiByte fails on a length of zero, so empty text returns early.
		if (text.empty()) {
			return {};
		}
		// The first call only measures. The length is passed explicitly, so no terminator is
		// counted: a lone U+00E9 gives a size of 2.
		const int size =
			::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
		std::string narrow(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
		::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
		return narrow;
	}

	void write(int lvl, std::string_view message, std::source_location location)
	{
		if (lvl < level::trace || lvl > level::critical) {
			return;
		}
		const auto logger = spdlog::default_logger_raw();
		const auto spd_level = static_cast<spdlog::level::level_enum>(lvl);
		if (logger == nullptr || !logger->should_log(spd_level)) {
			return;
		}
		logger->log(spdlog::source_loc{ location.file_name(), static_cast<int>(location.line()), location.function_name() },
			spd_level, message);
	}

	namespace
	{
		// The plugin's own file name, fetched into a buffer that doubles for as long as
		// the name fills it. Empty when Windows reports none.
		template <class Char, class Get>
		std::basic_string<Char> module_file_name(Get get)
		{
			std::vector<Char> buffer(MAX_PATH);
			for (;;) {
				const DWORD length = get(static_cast<HMODULE>(Platform::plugin_module()), buffer.data(),
					static_cast<DWORD>(buffer.size()));
				if (length == 0) {
					return {};
				}
				// A full buffer means the name was cut. With room for 260, a length of 259 is a
				// whole name, while 260 doubles the buffer to 520 and asks again.
				if (length < buffer.size()) {
					return std::basic_string<Char>(buffer.data(), length);
				}
				buffer.resize(buffer.size() * 2);
			}
		}

		std::wstring widen_utf8(std::string_view text)
		{
			if (text.empty()) {
				return {};
			}
			const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
			std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
			::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
			return wide;
		}

		[[noreturn]] void end_process()
		{
			::TerminateProcess(::GetCurrentProcess(), 1);
			// TerminateProcess on the current process does not return; should it fail,
			// still never hand control back to the game.
			::ExitProcess(1);
		}
	}

	void fatal(std::string_view message, std::source_location location)
	{
		const std::string body = fatal_body(location.file_name(), location.line(), message);
		const std::string path = module_file_name<char>(::GetModuleFileNameA);
		const auto slash = path.find_last_of("\\/");
		const std::string caption = slash == path.npos ? path : path.substr(slash + 1);

		// Logged before the box, which blocks until the user closes it, and before the process
		// ends.
		write(level::critical, message, location);
		::MessageBoxA(nullptr, body.c_str(), caption.empty() ? nullptr : caption.c_str(), MB_OK);
		end_process();
	}

	void fatal(std::wstring_view message, std::source_location location)
	{
		const std::wstring wide_file = widen_utf8(location.file_name());
		const std::wstring body = fatal_body(wide_file, location.line(), message);
		const std::wstring caption = file_name_of(module_file_name<wchar_t>(::GetModuleFileNameW));

		write(level::critical, to_utf8(message), location);
		::MessageBoxW(nullptr, body.c_str(), caption.empty() ? nullptr : caption.c_str(), MB_OK);
		end_process();
	}

	LogFile open_log_file(const std::filesystem::path& path)
	{
		// Plugin.log becomes Plugin_2.log in the same folder.
		const auto second = path.parent_path() / (path.stem().wstring() + L"_2" + path.extension().wstring());
		try {
			LogFile file{ std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.wstring(), true), std::nullopt };
			std::error_code ignored;
			// Runs only after the main file has opened. A second file that is absent or locked
			// must not fail the start, so the error is dropped.
			std::filesystem::remove(second, ignored);
			return file;
		} catch (const spdlog::spdlog_ex& error) {
			// A throw from here leaves the function, since a handler does not catch its own
			// exceptions; InitLog catches it and keeps the logger already in place.
			LogFile file{ std::make_shared<spdlog::sinks::basic_file_sink_mt>(second.wstring(), true),
				fmt::format("cannot open the log file {} ({}); this start logs to {}", to_utf8(path.wstring()),
					error.what(), to_utf8(second.wstring())) };
			// Still the console logger: the one place the user can see this now.
			write(level::warn, *file.moved);
			return file;
		}
	}
}
