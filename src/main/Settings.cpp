#include "Settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

#include "SFSE/Logger.h"
#include "SettingsMerge.h"

namespace
{
	enum class FileState
	{
		loaded,
		missing,      // no such file, or no such folder
		unreadable,   // there, but could not be read now: locked, denied, a folder
	};

	struct FileBytes
	{
		FileState state = FileState::missing;
		std::string bytes;
		DWORD error = ERROR_SUCCESS;
	};

	class Handle
	{
	public:
		explicit Handle(HANDLE handle) : _handle(handle) {}
		~Handle() { close(); }
		Handle(const Handle&) = delete;
		Handle& operator=(const Handle&) = delete;

		bool valid() const { return _handle != INVALID_HANDLE_VALUE; }
		HANDLE get() const { return _handle; }
		void close()
		{
			if (valid()) {
				::CloseHandle(_handle);
				_handle = INVALID_HANDLE_VALUE;
			}
		}

	private:
		HANDLE _handle;
	};

	bool is_missing(DWORD error)
	{
		return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
	}

	using SFSE::log::to_utf8;

	// "Windows error 32: The process cannot access the file ...", as a user can look it up.
	std::string windows_error(DWORD error)
	{
		wchar_t* text = nullptr;
		const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
												  FORMAT_MESSAGE_IGNORE_INSERTS,
			nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
		std::wstring message(text != nullptr ? std::wstring_view(text, length) : std::wstring_view{});
		::LocalFree(text);
		while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
			message.pop_back();
		}
		auto result = "Windows error " + std::to_string(error);
		if (!message.empty()) {
			result += ": " + to_utf8(message);
		}
		return result;
	}

	// The whole file as raw bytes. Others may keep it open for reading and writing, as
	// an editor does, while it is read.
	FileBytes read_file(const std::wstring& path)
	{
		const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
		if (!file.valid()) {
			const DWORD error = ::GetLastError();
			return { is_missing(error) ? FileState::missing : FileState::unreadable, {}, error };
		}

		// No settings file is this large; a device that never ends is not read forever.
		constexpr std::size_t largest = 16u << 20;
		FileBytes result{ FileState::loaded, {} };
		LARGE_INTEGER size{};
		if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 && size.QuadPart <= LONGLONG{ largest }) {
			result.bytes.reserve(static_cast<std::size_t>(size.QuadPart));
		}
		char chunk[16384];
		for (;;) {
			DWORD read = 0;
			if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) {
				return { FileState::unreadable, {}, ::GetLastError() };
			}
			if (read == 0) {
				break;
			}
			if (result.bytes.size() + read > largest) {
				return { FileState::unreadable, {}, ERROR_FILE_TOO_LARGE };
			}
			result.bytes.append(chunk, read);
		}
		return result;
	}

	bool write_all(HANDLE file, std::string_view bytes)
	{
		while (!bytes.empty()) {
			const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
			DWORD count = 0;
			if (!::WriteFile(file, bytes.data(), chunk, &count, nullptr) || count != chunk) {
				return false;
			}
			bytes.remove_prefix(count);
		}
		return true;
	}

	// The file's whole content, written over it from the start: the file stays the same
	// file, so its hard and symbolic links, attributes and permissions stay.
	bool overwrite(HANDLE file, std::string_view bytes)
	{
		LARGE_INTEGER start{};
		return ::SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && write_all(file, bytes) && ::SetEndOfFile(file) &&
		       ::FlushFileBuffers(file);
	}

	// Opened for writing in place. No one else may write while it is open; a file that
	// another program holds open for writing is left to that program.
	HANDLE open_in_place(const std::wstring& path)
	{
		return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
			nullptr);
	}

	// The rewrite keeps two files beside the base file. "<name>.tmp" is being filled
	// and means nothing until it is complete; "<name>.new" is complete and on disk, and
	// says that the base file is to hold exactly its bytes. The step from one to the
	// other is a rename, so a start that finds "<name>.new" knows the rewrite may have
	// stopped part-way through the base file, and finishes it.
	std::wstring staging_path(const std::wstring& path) { return path + L".tmp"; }
	std::wstring committed_path(const std::wstring& path) { return path + L".new"; }

	// Writes the complete bytes into a new file at `path`, on disk before it returns.
	std::optional<DWORD> write_new_file(const std::wstring& path, std::string_view bytes)
	{
		Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
		if (!file.valid()) {
			return ::GetLastError();
		}
		if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) {
			const DWORD error = ::GetLastError();
			file.close();
			::DeleteFileW(path.c_str());
			return error;
		}
		return std::nullopt;
	}

	// Rewrites the base file, or says why not. The user's file is never left empty,
	// half-written or gone: the new bytes reach the disk beside it before the first byte
	// of it changes, and a write into it that fails puts its old bytes back, or leaves
	// the complete new ones for the next start to finish with.
	std::optional<std::string> rewrite(const std::wstring& path, bool exists, std::string_view old_bytes,
		std::string_view bytes)
	{
		const auto staging = staging_path(path);
		if (!exists) {
			// A new file has no links to keep: it appears whole, by a rename.
			if (const auto error = write_new_file(staging, bytes)) {
				return windows_error(*error);
			}
			if (!::MoveFileExW(staging.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
				const DWORD error = ::GetLastError();
				::DeleteFileW(staging.c_str());
				return windows_error(error);
			}
			return std::nullopt;
		}

		const DWORD attributes = ::GetFileAttributesW(path.c_str());
		if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
			return "it is read-only";
		}
		Handle file(open_in_place(path));
		if (!file.valid()) {
			return windows_error(::GetLastError());
		}
		if (const auto error = write_new_file(staging, bytes)) {
			return windows_error(*error);
		}
		const auto committed = committed_path(path);
		if (!::MoveFileExW(staging.c_str(), committed.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
			const DWORD error = ::GetLastError();
			::DeleteFileW(staging.c_str());
			return windows_error(error);
		}
		if (!overwrite(file.get(), bytes)) {
			const DWORD error = ::GetLastError();
			if (overwrite(file.get(), old_bytes)) {
				::DeleteFileW(committed.c_str());
				return windows_error(error);
			}
			auto reason = windows_error(error);
			if (!reason.ends_with('.')) {
				reason += '.';
			}
			return reason + " The next start finishes the rewrite from " + to_utf8(committed) + ".";
		}
		file.close();
		::DeleteFileW(committed.c_str());
		return std::nullopt;
	}

	// What an earlier start left of a rewrite: a complete "<name>.new" is written into
	// the base file, an unfinished "<name>.tmp" goes. When the base file cannot be
	// finished now, the complete bytes are what it is meant to hold: they are read in
	// its place, and nothing rewrites it until it is finished.
	struct Leftover
	{
		std::optional<std::string> bytes;   // the bytes to read instead of the base file
		std::optional<std::string> reason;  // why the rewrite could not be finished
	};

	Leftover finish_earlier_rewrite(const std::wstring& path)
	{
		const auto committed = committed_path(path);
		const auto pending = read_file(committed);
		if (pending.state == FileState::missing) {
			::DeleteFileW(staging_path(path).c_str());
			return {};
		}
		if (pending.state == FileState::unreadable) {
			return { std::nullopt, windows_error(pending.error) };
		}
		{
			Handle file(open_in_place(path));
			if (file.valid()) {
				if (!overwrite(file.get(), pending.bytes)) {
					return { pending.bytes, windows_error(::GetLastError()) };
				}
			} else if (const DWORD error = ::GetLastError(); !is_missing(error)) {
				return { pending.bytes, windows_error(error) };
			} else if (!::MoveFileExW(committed.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
				return { pending.bytes, windows_error(::GetLastError()) };
			}
		}
		::DeleteFileW(committed.c_str());
		::DeleteFileW(staging_path(path).c_str());
		return {};
	}

	void warn_all(const std::string& file, const SettingsMerge::Notes& notes)
	{
		for (const auto& note : notes) {
			SFSE::log::warn("{}: {}", file, note);
		}
	}
}

Settings& Settings::get()
{
	static Settings settings;
	return settings;
}

void Settings::Load()
{
	auto& settings = get();
	const auto base_name = to_utf8(settings.basePath);
	const auto custom_name = to_utf8(settings.customPath);

	// The base file: read, then given what it lacks. A file that is there but cannot be
	// read now keeps its bytes: rewriting it from defaults would lose the user's values,
	// keys and comments. Its keys count as missing, so the defaults apply.
	const auto leftover = finish_earlier_rewrite(settings.basePath);
	if (leftover.reason) {
		SFSE::log::warn("{}: an earlier rewrite could not be finished: {}", base_name, *leftover.reason);
	}
	auto base = read_file(settings.basePath);
	if (leftover.bytes) {
		base = { FileState::loaded, *leftover.bytes };
	}
	if (base.state == FileState::unreadable) {
		SFSE::log::warn("{}: could not be read: {}", base_name, windows_error(base.error));
	} else {
		const bool exists = base.state == FileState::loaded;
		const auto text = exists ? std::optional<std::string_view>(base.bytes) : std::nullopt;
		SettingsMerge::Notes notes;
		const auto written = SettingsMerge::read_base(settings, text, &notes);
		warn_all(base_name, notes);
		if (written && !leftover.reason) {
			if (const auto reason = rewrite(settings.basePath, exists, base.bytes, *written)) {
				SFSE::log::warn("{}: {}: {}", base_name, exists ? "not rewritten" : "could not be created", *reason);
			}
		}
	}

	// The custom file: read only, and only when it could be read.
	const auto custom = read_file(settings.customPath);
	if (custom.state == FileState::unreadable) {
		SFSE::log::warn("{}: could not be read: {}", custom_name, windows_error(custom.error));
	} else if (custom.state == FileState::loaded) {
		SettingsMerge::Notes notes;
		SettingsMerge::read_custom(settings, custom.bytes, &notes);
		warn_all(custom_name, notes);
	}
}
