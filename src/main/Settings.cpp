#include "Settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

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
	};

	class Handle
	{
	public:
		explicit Handle(HANDLE handle) : _handle(handle) {}
		~Handle()
		{
			if (valid()) {
				::CloseHandle(_handle);
			}
		}
		Handle(const Handle&) = delete;
		Handle& operator=(const Handle&) = delete;

		bool valid() const { return _handle != INVALID_HANDLE_VALUE; }
		HANDLE get() const { return _handle; }

	private:
		HANDLE _handle;
	};

	bool is_missing(DWORD error)
	{
		return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
	}

	// The whole file as raw bytes. Others may keep it open for reading and writing, as
	// an editor does, while it is read.
	FileBytes read_file(const std::wstring& path)
	{
		const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
		if (!file.valid()) {
			return { is_missing(::GetLastError()) ? FileState::missing : FileState::unreadable, {} };
		}

		FileBytes result{ FileState::loaded, {} };
		LARGE_INTEGER size{};
		if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 && size.QuadPart < 0x10000000) {
			result.bytes.reserve(static_cast<std::size_t>(size.QuadPart));
		}
		char chunk[16384];
		for (;;) {
			DWORD read = 0;
			if (!::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr)) {
				return { FileState::unreadable, {} };
			}
			if (read == 0) {
				break;
			}
			result.bytes.append(chunk, read);
		}
		return result;
	}

	// Whether the file as it stands may be written: a read-only file, or one that this
	// process may not open for writing, is left as it is. Opening for writing without
	// truncating touches neither its bytes nor its times.
	bool writable(const std::wstring& path)
	{
		const DWORD attributes = ::GetFileAttributesW(path.c_str());
		if (attributes == INVALID_FILE_ATTRIBUTES) {
			return is_missing(::GetLastError());
		}
		if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) {
			return false;
		}
		const Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
		return file.valid() || is_missing(::GetLastError());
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

	// Replaces the file's bytes without ever leaving it empty or half-written: the new
	// bytes go into a file beside it, reach the disk, and then take its place in one
	// rename. On any failure the old file stays as it was and the new one goes.
	bool replace_file(const std::wstring& path, std::string_view bytes)
	{
		const std::wstring temporary = path + L".tmp";
		bool ready = false;
		{
			const Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
				FILE_ATTRIBUTE_NORMAL, nullptr));
			if (!file.valid()) {
				return false;
			}
			ready = write_all(file.get(), bytes) && ::FlushFileBuffers(file.get());
		}
		if (ready && ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
			return true;
		}
		::DeleteFileW(temporary.c_str());
		return false;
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

	// The base file: read, then rewritten with every key. A file that is there but cannot
	// be read now keeps its bytes: rewriting it from defaults would lose the user's
	// values, keys and comments. Its keys count as missing, so the defaults apply.
	const auto base = read_file(settings.basePath);
	if (base.state != FileState::unreadable) {
		const auto text = base.state == FileState::loaded ? std::optional<std::string_view>(base.bytes) : std::nullopt;
		if (const auto written = SettingsMerge::read_base(settings, text); written && writable(settings.basePath)) {
			replace_file(settings.basePath, *written);
		}
	}

	// The custom file: read only, and only when it could be read.
	const auto custom = read_file(settings.customPath);
	if (custom.state == FileState::loaded) {
		SettingsMerge::read_custom(settings, custom.bytes);
	}
}
