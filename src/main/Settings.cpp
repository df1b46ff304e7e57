#include "Settings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <windows.h>

#include "SFSE/Logger.h"
#include "SettingsMerge.h"
#include "SettingsRewrite.h"

namespace
{
	using SFSE::log::to_utf8;

	class Handle
	{
	public:
		explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : _handle(handle) {}
		~Handle() { close(); }
		Handle(const Handle&) = delete;
		Handle& operator=(const Handle&) = delete;
		Handle(Handle&& other) noexcept : _handle(other._handle) { other._handle = INVALID_HANDLE_VALUE; }
		Handle& operator=(Handle&& other) noexcept
		{
			if (this != &other) {
				close();
				_handle = other._handle;
				other._handle = INVALID_HANDLE_VALUE;
			}
			return *this;
		}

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

	// A reason as the last words of a sentence, without its full stop.
	std::string clause(std::string reason)
	{
		while (!reason.empty() && reason.back() == '.') {
			reason.pop_back();
		}
		return reason;
	}

	// No settings file is this large; a device that never ends is not read forever. A
	// rewrite's record holds two texts.
	constexpr std::size_t largest_settings = 16u << 20;
	constexpr std::size_t largest_record = 2 * largest_settings + 4096;

	// Everything from the file's start, through a handle of the caller's.
	std::variant<std::string, DWORD> read_all(HANDLE file, std::size_t largest)
	{
		LARGE_INTEGER start{};
		if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
			return ::GetLastError();
		}
		std::string bytes;
		LARGE_INTEGER size{};
		if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 && static_cast<ULONGLONG>(size.QuadPart) <= largest) {
			bytes.reserve(static_cast<std::size_t>(size.QuadPart));
		}
		char chunk[16384];
		for (;;) {
			DWORD read = 0;
			if (!::ReadFile(file, chunk, sizeof chunk, &read, nullptr)) {
				return ::GetLastError();
			}
			if (read == 0) {
				return bytes;
			}
			if (bytes.size() + read > largest) {
				return DWORD{ ERROR_FILE_TOO_LARGE };
			}
			bytes.append(chunk, read);
		}
	}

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

	// A whole file that is only read. Others may keep it open for reading and writing, as
	// an editor does, while it is read.
	FileBytes read_file(const std::wstring& path, std::size_t largest = largest_settings)
	{
		const Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
			OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
		if (!file.valid()) {
			const DWORD error = ::GetLastError();
			return { is_missing(error) ? FileState::missing : FileState::unreadable, {}, error };
		}
		auto read = read_all(file.get(), largest);
		if (const auto* error = std::get_if<DWORD>(&read)) {
			return { FileState::unreadable, {}, *error };
		}
		return { FileState::loaded, std::move(std::get<std::string>(read)) };
	}

	// The base file, opened once: read and, when it needs it, written through the same
	// handle, which shares reading and nothing else, so that no editor or mod manager
	// can write, replace or delete the file between the read and the write. When another
	// program holds it open for writing (or it is read-only), it is read through a
	// second handle that shares writing, for its values, and is not rewritten.
	struct BaseFile
	{
		FileState state = FileState::missing;
		std::string bytes;
		DWORD error = ERROR_SUCCESS;   // unreadable: why
		Handle handle;                 // valid when the file may be written
		std::string not_writable;      // loaded without a handle: why
	};

	BaseFile open_base(const std::wstring& path)
	{
		BaseFile base;
		// A read-only file is the user's word, even where the system would let the plugin
		// write it (Wine run by root does).
		const DWORD attributes = ::GetFileAttributesW(path.c_str());
		const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
		                       !(attributes & FILE_ATTRIBUTE_DIRECTORY);
		Handle file(read_only ? INVALID_HANDLE_VALUE :
		                        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
									OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
		if (!file.valid()) {
			const DWORD error = read_only ? DWORD{ ERROR_ACCESS_DENIED } : ::GetLastError();
			if (is_missing(error)) {
				return base;
			}
			auto read = read_file(path);
			base.state = read.state == FileState::missing ? FileState::unreadable : read.state;
			base.bytes = std::move(read.bytes);
			base.error = read.error;
			base.not_writable = read_only ? "it is read-only" : windows_error(error);
			return base;
		}
		auto read = read_all(file.get(), largest_settings);
		if (const auto* error = std::get_if<DWORD>(&read)) {
			base.state = FileState::unreadable;
			base.error = *error;
			return base;
		}
		base.state = FileState::loaded;
		base.bytes = std::move(std::get<std::string>(read));
		base.handle = std::move(file);
		return base;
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

	// The rewrite keeps two files beside the base file. "<name>.tmp" is being filled
	// and means nothing until it is complete; "<name>.new" is complete and on disk: the
	// record of the rewrite (SettingsRewrite), from the bytes it started from to the bytes
	// the base file is to hold. The step from one to the other is a rename, so a start
	// that finds "<name>.new" knows the rewrite may have stopped part-way through the
	// base file, and can tell from the record whether it is still the rewrite's to finish.
	std::wstring staging_path(const std::wstring& path) { return path + L".tmp"; }
	std::wstring committed_path(const std::wstring& path) { return path + L".new"; }

	// Writes the complete bytes into a file at `path`, on disk before it returns. Only for
	// a path that holds nothing, or a plain file of the plugin's own (`inspect`).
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

	// Marks the record at `path` as complete: the base file holds its new bytes. False
	// when the record could not be written (another program holds it).
	bool mark_written(const std::wstring& path)
	{
		const Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
		if (!file.valid()) {
			return false;
		}
		DWORD count = 0;
		const auto& mark = SettingsRewrite::written_mark;
		return ::WriteFile(file.get(), mark.data(), static_cast<DWORD>(mark.size()), &count, nullptr) &&
		       count == mark.size() && ::FlushFileBuffers(file.get());
	}

	// ---- what stands at a path ---------------------------------------------------------

	// The full path of an open file or folder, as the file system names it: through every
	// link, to where the bytes are.
	std::optional<std::wstring> final_path(HANDLE file)
	{
		std::wstring path(MAX_PATH, L'\0');
		for (;;) {
			const DWORD length = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()), 0);
			if (length == 0) {
				return std::nullopt;
			}
			if (length < path.size()) {
				path.resize(length);
				return path;
			}
			path.resize(length + 1);
		}
	}

	std::optional<std::wstring> final_path_of(const std::wstring& path, DWORD flags)
	{
		const Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
			FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
			FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
		return file.valid() ? final_path(file.get()) : std::nullopt;
	}

	// A path as a user reads it: without the "\\?\" that final paths begin with.
	std::string display(std::wstring_view path)
	{
		if (path.starts_with(L"\\\\?\\UNC\\")) {
			return "\\\\" + to_utf8(std::wstring(path.substr(8)));
		}
		if (path.starts_with(L"\\\\?\\")) {
			path.remove_prefix(4);
		}
		return to_utf8(std::wstring(path));
	}

	enum class EntryKind
	{
		missing,
		file,      // a plain file, here and not elsewhere: the plugin may read, write or remove it
		folder,
		link,      // a symbolic link or junction
		other,     // a device, a pipe
		unknown,   // there, but what it is could not be told
	};

	struct Entry
	{
		EntryKind kind = EntryKind::missing;
		// Renaming it renames the entry itself, never what a link leads to. A link is
		// movable only where the system opens the link itself, not its target.
		bool movable = false;
		std::wstring target;   // link: where it leads, when that could be told
		DWORD error = ERROR_SUCCESS;
	};

	bool same_path(const std::wstring& a, const std::wstring& b)
	{
		return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
		       CSTR_EQUAL;
	}

	// Whether an open file and a path are one file under two names (a hard link).
	bool same_file(HANDLE file, const std::wstring& path)
	{
		const Handle other(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
			FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
			nullptr));
		BY_HANDLE_FILE_INFORMATION a{};
		BY_HANDLE_FILE_INFORMATION b{};
		if (!other.valid() || !::GetFileInformationByHandle(file, &a) || !::GetFileInformationByHandle(other.get(), &b)) {
			return false;
		}
		return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
		       a.nFileIndexLow == b.nFileIndexLow;
	}

	// What a path beside the base file is, without following a link to act on its
	// target. Windows marks a link as a reparse point; Wine shows a link to a file as the
	// file itself, and only its final path (where it leads) tells it apart.
	Entry inspect(const std::wstring& path)
	{
		const DWORD attributes = ::GetFileAttributesW(path.c_str());
		if (attributes == INVALID_FILE_ATTRIBUTES) {
			const DWORD error = ::GetLastError();
			return { is_missing(error) ? EntryKind::missing : EntryKind::unknown, false, {}, error };
		}
		const auto slash = path.find_last_of(L"/\\");
		const std::wstring folder_path = slash == std::wstring::npos ? L"." : path.substr(0, slash);
		const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
		const auto folder = final_path_of(folder_path, 0);
		const auto itself = final_path_of(path, FILE_FLAG_OPEN_REPARSE_POINT);
		if (!folder || !itself) {
			return { EntryKind::unknown, false, {}, ::GetLastError() };
		}
		const auto expected = folder->ends_with(L'\\') ? *folder + name : *folder + L'\\' + name;
		const bool here = same_path(*itself, expected);
		if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !here) {
			return { EntryKind::link, here, final_path_of(path, 0).value_or(here ? std::wstring{} : *itself) };
		}
		if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
			return { EntryKind::folder, true };
		}
		const Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
			FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
			nullptr));
		if (!file.valid()) {
			return { EntryKind::unknown, false, {}, ::GetLastError() };
		}
		if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
			return { EntryKind::other, false };
		}
		return { EntryKind::file, true };
	}

	std::string describe(const Entry& entry)
	{
		switch (entry.kind) {
		case EntryKind::folder:
			return "it is a folder";
		case EntryKind::link:
			return entry.target.empty() ? "it is a link" : "it is a link to " + display(entry.target);
		case EntryKind::other:
			return "it is not a file";
		case EntryKind::unknown:
			return "what it is could not be told: " + clause(windows_error(entry.error));
		default:
			return "it is a file";
		}
	}

	// ---- what an earlier start left ----------------------------------------------------

	// Moves a leftover out of the way under a name that nothing reads, beside it, so that
	// the user can look at it: "<name>.unused", else "<name>.unused-2" and on. Nothing is
	// replaced. Returns the new name, or why it stays.
	std::variant<std::wstring, std::string> set_aside(const std::wstring& path, const Entry& entry)
	{
		if (!entry.movable) {
			return std::string(entry.kind == EntryKind::link ?
			                       "it is left where it is, since moving it could move the file it leads to: remove it yourself" :
			                       "it is left where it is: remove it yourself");
		}
		DWORD error = ERROR_SUCCESS;
		for (int n = 1; n <= 9; ++n) {
			const auto aside = path + L".unused" + (n > 1 ? L"-" + std::to_wstring(n) : std::wstring{});
			if (::MoveFileExW(path.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
				return aside;
			}
			error = ::GetLastError();
			if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
				break;
			}
		}
		return "it could not be set aside: " + clause(windows_error(error));
	}

	// Removes a plain file of the plugin's own; returns why it could not.
	std::optional<std::string> remove_leftover(const std::wstring& path)
	{
		if (::DeleteFileW(path.c_str())) {
			return std::nullopt;
		}
		return display(path) + " could not be removed (" + clause(windows_error(::GetLastError())) +
		       "); it never overwrites a file that has changed since, and no rewrite is made while it is there";
	}

	constexpr std::string_view changed_since = "has changed since, and its own lines stay as they are";

	struct Recovery
	{
		bool blocked = false;                      // a leftover is in the rewrite's way: no rewrite now
		std::optional<std::string> read_instead;   // the bytes the base file is to hold, when they could not be written
		bool base_unusable = false;                // the file may be half-written and cannot be judged now
	};

	// What an earlier start left of a rewrite. An unfinished "<name>.tmp" goes. A
	// "<name>.new" that is a complete record of the plugin's is used only on a base file
	// that a write cut short, a mix of the bytes the rewrite started from and its new ones:
	// that file is the rewrite's own, and the record holds what it is to be. A file that
	// still holds either text needs nothing from the record; a file that has changed since
	// is the user's (or a mod manager's). In each of those cases the record goes; anything
	// else is set aside. Links are never followed to remove or move what they lead to.
	// Each case that the user should know of is one warning.
	Recovery recover(const std::wstring& path, BaseFile& base, const std::string& base_name)
	{
		Recovery result;
		const auto staging = staging_path(path);
		const auto committed = committed_path(path);
		const auto committed_name = display(committed);

		if (const auto entry = inspect(staging); entry.kind == EntryKind::file) {
			// Left as it is when another program holds it: the rewrite then says why.
			::DeleteFileW(staging.c_str());
		} else if (entry.kind != EntryKind::missing) {
			SFSE::log::warn("{}: {} is left where it is: {}; the file is not rewritten while it is there", base_name,
				display(staging), describe(entry));
			result.blocked = true;
		}

		const auto entry = inspect(committed);
		if (entry.kind == EntryKind::missing) {
			return result;
		}

		// Not used, and moved aside (or left, when moving could reach another file).
		const auto not_used = [&](const std::string& why, const Entry& what) {
			const auto aside = set_aside(committed, what);
			if (const auto* name = std::get_if<std::wstring>(&aside)) {
				SFSE::log::warn("{}: {} was not used: {}; it is set aside as {}", base_name, committed_name, why,
					display(*name));
				return;
			}
			SFSE::log::warn("{}: {} was not used: {}; {}. The file is not rewritten while it is there", base_name,
				committed_name, why, std::get<std::string>(aside));
			result.blocked = true;
		};

		if (entry.kind != EntryKind::file) {
			not_used(describe(entry), entry);
			return result;
		}
		if (base.handle.valid() && same_file(base.handle.get(), committed)) {
			// Made by hand or by a tool that links files: moving it would need the file's own
			// name free, and it holds no record anyway.
			SFSE::log::warn("{}: {} is a second name (a hard link) of {} itself, not a record of a rewrite: delete {} "
							"({} keeps its text); the file is not rewritten while it is there",
				base_name, committed_name, base_name, committed_name, base_name);
			result.blocked = true;
			return result;
		}
		if (base.state == FileState::unreadable) {
			// It cannot be judged without the file: it waits for a start that can read it.
			result.blocked = true;
			return result;
		}
		const auto leftover = read_file(committed, largest_record);
		if (leftover.state != FileState::loaded) {
			// Without the record, a file that a write cut short cannot be told from the
			// user's: it is read at a start that can read the record.
			SFSE::log::warn("{}: {}, the record of a rewrite that an earlier start did not finish, could not be read ({}), "
							"so the file may be half-written: its settings are not read this start and the defaults "
							"apply; the file is finished or kept as it is at a later start, once {} can be read",
				base_name, committed_name, clause(windows_error(leftover.error)), committed_name);
			result.blocked = true;
			result.base_unusable = true;
			return result;
		}
		const auto read = SettingsRewrite::read_record(leftover.bytes);
		if (const auto* fault = std::get_if<SettingsRewrite::Fault>(&read)) {
			switch (*fault) {
			case SettingsRewrite::Fault::empty:
				not_used("it is empty", entry);
				break;
			case SettingsRewrite::Fault::damaged:
				not_used("it is not a complete record of a rewrite (cut short or damaged)", entry);
				break;
			case SettingsRewrite::Fault::lines_lost:
				not_used("it does not hold every line of the file it was made from", entry);
				break;
			}
			return result;
		}
		const auto& record = std::get<SettingsRewrite::Record>(read);
		{
			// Its new text must be the very rewrite this plugin makes of its old one: a
			// record whose texts split in another place, or were made by anything else,
			// could put anything into the user's file.
			Settings defaults;
			if (SettingsMerge::read_base(defaults, record.from) != std::optional<std::string>(record.to)) {
				not_used("it is not the rewrite that Varnhollow makes of the text it starts from", entry);
				return result;
			}
		}

		const auto standing = base.state == FileState::missing ? SettingsRewrite::Standing::changed :
		                                                         SettingsRewrite::judge(record, base.bytes);
		switch (standing) {
		case SettingsRewrite::Standing::changed:
			// Someone else wrote the file since, or removed it: theirs wins.
			if (const auto failed = remove_leftover(committed)) {
				SFSE::log::warn("{}: {}, a rewrite that an earlier start did not finish, was not used: the file {}; {}",
					base_name, committed_name, base.state == FileState::missing ? "was removed" : changed_since, *failed);
				result.blocked = true;
			} else {
				SFSE::log::warn("{}: {}, a rewrite that an earlier start did not finish, was not used: the file {}; {} was "
								"removed",
					base_name, committed_name, base.state == FileState::missing ? "was removed" : changed_since,
					committed_name);
			}
			return result;
		case SettingsRewrite::Standing::from:
		case SettingsRewrite::Standing::to:
			// Not begun, or complete: nothing is left to finish, and what the file holds is
			// read as it is (and given what it lacks, as at any start). A complete one is
			// marked, should it stay: a later edit of the file is then never taken for a
			// cut-short write.
			if (standing == SettingsRewrite::Standing::to && !record.written) {
				mark_written(committed);
			}
			if (const auto failed = remove_leftover(committed)) {
				SFSE::log::warn("{}: {}, left by an earlier start, is not used: {}", base_name, committed_name, *failed);
				result.blocked = true;
			}
			return result;
		case SettingsRewrite::Standing::between:
			break;
		}

		// Cut short part-way through the file: the file is the rewrite's, and the record
		// holds what it is to be.
		if (!base.handle.valid()) {
			SFSE::log::warn("{}: an earlier rewrite could not be finished: {}", base_name, base.not_writable);
			result.read_instead = std::string(record.to);
			result.blocked = true;
			return result;
		}
		if (!overwrite(base.handle.get(), record.to)) {
			const DWORD error = ::GetLastError();
			// What was there goes back; should that fail too, the file is still a mix that
			// the next start can finish.
			overwrite(base.handle.get(), base.bytes);
			SFSE::log::warn("{}: an earlier rewrite could not be finished: {}", base_name, windows_error(error));
			result.read_instead = std::string(record.to);
			result.blocked = true;
			return result;
		}
		base.bytes = std::string(record.to);
		mark_written(committed);
		if (const auto failed = remove_leftover(committed)) {
			SFSE::log::warn("{}: finished the rewrite that an earlier start left, but {}", base_name, *failed);
			result.blocked = true;
		}
		return result;
	}

	// ---- the rewrite -------------------------------------------------------------------

	// Rewrites the base file, or says why not. The user's file is never left empty,
	// half-written or gone: the record of the rewrite reaches the disk beside it before
	// the first byte of it changes, and a write into it that fails puts its old bytes
	// back, or leaves the record for the next start to finish with.
	std::optional<std::string> rewrite(const std::wstring& path, BaseFile& base, std::string_view bytes,
		const std::string& base_name)
	{
		const auto staging = staging_path(path);
		if (base.state == FileState::missing) {
			// A new file has no links to keep: it appears whole, by a rename that replaces
			// nothing, should someone have made one meanwhile.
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

		if (!base.handle.valid()) {
			return base.not_writable;
		}
		if (const auto error = write_new_file(staging, SettingsRewrite::record(base.bytes, bytes))) {
			return windows_error(*error);
		}
		const auto committed = committed_path(path);
		if (!::MoveFileExW(staging.c_str(), committed.c_str(), MOVEFILE_WRITE_THROUGH)) {
			const DWORD error = ::GetLastError();
			::DeleteFileW(staging.c_str());
			return windows_error(error);
		}
		if (!overwrite(base.handle.get(), bytes)) {
			const DWORD error = ::GetLastError();
			if (overwrite(base.handle.get(), base.bytes)) {
				::DeleteFileW(committed.c_str());
				return windows_error(error);
			}
			return clause(windows_error(error)) + ". The next start finishes the rewrite from " + display(committed) + ".";
		}
		mark_written(committed);
		if (const auto failed = remove_leftover(committed)) {
			SFSE::log::warn("{}: rewritten, but {}", base_name, *failed);
		}
		return std::nullopt;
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

namespace
{
	// Why a file that is there could not be read, as the player can act on it.
	std::string cause_of(const std::wstring& path, DWORD error)
	{
		if (const auto entry = inspect(path); entry.kind == EntryKind::folder) {
			return "it is a folder, not a file: remove the folder, or put the file in its place";
		}
		if (error == ERROR_FILE_TOO_LARGE) {
			return fmt::format("it is larger than the {} bytes that Varnhollow reads of a settings file", largest_settings);
		}
		if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
			return "another program holds it open (" + clause(windows_error(error)) + "): close that program";
		}
		return clause(windows_error(error));
	}
}

void Settings::Load()
{
	auto& settings = get();
	const auto base_name = to_utf8(settings.basePath);
	const auto custom_name = to_utf8(settings.customPath);

	// The base file: read, then given what it lacks. A file that is there but cannot be
	// read now keeps its bytes: rewriting it from defaults would lose the user's values,
	// keys and comments. Its keys count as missing, so the defaults apply.
	{
		auto base = open_base(settings.basePath);
		const auto recovery = recover(settings.basePath, base, base_name);
		if (base.state == FileState::unreadable) {
			SFSE::log::warn("{}: could not be read: {}. Its settings are not read this start: every setting is true, "
							"the default, unless {} sets it",
				base_name, cause_of(settings.basePath, base.error), custom_name);
		} else if (!recovery.base_unusable) {
			const bool exists = base.state == FileState::loaded;
			const std::string_view bytes = recovery.read_instead ? *recovery.read_instead : base.bytes;
			const auto text = exists ? std::optional<std::string_view>(bytes) : std::nullopt;
			SettingsMerge::Notes notes;
			const auto written = SettingsMerge::read_base(settings, text, &notes);
			warn_all(base_name, notes);
			if (written && written->size() > largest_settings) {
				// A file the plugin would refuse to read at the next start is never written.
				SFSE::log::warn("{}: not rewritten: the new text would be {} bytes, more than the {} bytes that Varnhollow "
								"reads of a settings file",
					base_name, written->size(), largest_settings);
			} else if (written && !recovery.blocked) {
				if (const auto reason = rewrite(settings.basePath, base, *written, base_name)) {
					SFSE::log::warn("{}: {}: {}", base_name, exists ? "not rewritten" : "could not be created", *reason);
				}
			}
		}
	}

	// The custom file: read only, and only when it could be read.
	const auto custom = read_file(settings.customPath);
	if (custom.state == FileState::unreadable) {
		SFSE::log::warn("{}: could not be read: {}. Its settings are not read this start: the values of {} apply",
			custom_name, cause_of(settings.customPath, custom.error), base_name);
	} else if (custom.state == FileState::loaded) {
		SettingsMerge::Notes notes;
		SettingsMerge::read_custom(settings, custom.bytes, &notes);
		warn_all(custom_name, notes);
	}
}
