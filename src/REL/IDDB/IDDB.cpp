#include "REL/IDDB.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <source_location>

#include <windows.h>

#include "Platform/PluginModule.h"
#include "REL/Module.h"
#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		std::wstring widen_ascii(std::string_view text)
		{
			return std::wstring(text.begin(), text.end());
		}

		enum class Presence
		{
			missing,
			present,
			unknown,
		};

		struct Query
		{
			Presence presence;
			DWORD error;
		};

		// Whether anything (file, folder or link) answers to the path. Errors that say
		// the path leads nowhere count as missing; any other leaves it unknown.
		Query query(const std::wstring& path)
		{
			if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
				return { Presence::present, ERROR_SUCCESS };
			}
			const DWORD error = ::GetLastError();
			switch (error) {
			case ERROR_FILE_NOT_FOUND:
			case ERROR_PATH_NOT_FOUND:
			case ERROR_BAD_NETPATH:
			case ERROR_NETNAME_DELETED:
			case ERROR_INVALID_NAME:
			case ERROR_DIRECTORY:
				return { Presence::missing, error };
			default:
				return { Presence::unknown, error };
			}
		}

		bool held_by_another(DWORD error)
		{
			return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
		}

		// Whether something answers to a mapping's name: a mapping this process may not
		// open as asked, or another kind of object.
		bool name_taken(const std::string& name, DWORD error)
		{
			if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
				return true;
			}
			const HANDLE probe = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
			const DWORD probed = ::GetLastError();
			if (probe != nullptr) {
				::CloseHandle(probe);
				return true;
			}
			return probed == ERROR_ACCESS_DENIED || probed == ERROR_INVALID_HANDLE;
		}

		// Why a mapping could not be had, in words.
		std::string misfit_words(DWORD error)
		{
			switch (error) {
			case ERROR_ACCESS_DENIED:
				return "it cannot be opened as this file's format needs it (Windows error 5, access denied): it was made "
				       "from a file of another format";
			case ERROR_INVALID_HANDLE:
				return "the name belongs to another kind of object (Windows error 6)";
			default:
				return fmt::format("it cannot be viewed at the size this file's table needs (Windows error {})", error);
			}
		}

		constexpr std::uint64_t whole_pages(std::uint64_t bytes)
		{
			constexpr std::uint64_t page = 4096;
			return (bytes + page - 1) / page * page;
		}

		// The first bytes of a file, read through a handle of its own.
		std::vector<std::uint8_t> head_of(const std::wstring& path, std::size_t count)
		{
			std::vector<std::uint8_t> bytes(count);
			const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
				OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
			DWORD got = 0;
			if (file == INVALID_HANDLE_VALUE) {
				return {};
			}
			if (!::ReadFile(file, bytes.data(), static_cast<DWORD>(count), &got, nullptr)) {
				got = 0;
			}
			::CloseHandle(file);
			bytes.resize(got);
			return bytes;
		}

		// Held while a module opens the shared table and, if it created it, fills and
		// sorts it, so that another module doing the same waits for a complete table
		// instead of searching a half-written one. Modules that know nothing of it are
		// not held back; the mapping itself is exactly what they expect. When the lock
		// cannot be had, loading goes on without it.
		class FillLock
		{
		public:
			explicit FillLock(const std::string& mapping)
			{
				_mutex = ::CreateMutexA(nullptr, FALSE, fmt::format("{}_LOCK", mapping).c_str());
				if (_mutex != nullptr) {
					// An abandoned lock belonged to a process that died while filling; its
					// table died with it unless someone else holds it, so go on as owner.
					const DWORD wait = ::WaitForSingleObject(_mutex, INFINITE);
					_held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
				}
			}
			~FillLock()
			{
				if (_held) {
					::ReleaseMutex(_mutex);
				}
				if (_mutex != nullptr) {
					::CloseHandle(_mutex);
				}
			}
			FillLock(const FillLock&) = delete;
			FillLock& operator=(const FillLock&) = delete;

		private:
			HANDLE _mutex = nullptr;
			bool _held = false;
		};

	}

	IDDB::STREAM::STREAM(const std::wstring& path)
	{
		_file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
			FILE_ATTRIBUTE_NORMAL, nullptr);
		if (_file == INVALID_HANDLE_VALUE) {
			SFSE::log::fatal(iddb::report(held_by_another(::GetLastError()) ? iddb::Error::held_open : iddb::Error::read_failed,
				{ .path = path }));
		}
	}

	bool IDDB::STREAM::seek(std::uint64_t offset)
	{
		LARGE_INTEGER to{};
		to.QuadPart = static_cast<LONGLONG>(offset);
		return ::SetFilePointerEx(_file, to, nullptr, FILE_BEGIN) != FALSE;
	}

	IDDB::STREAM::~STREAM()
	{
		::CloseHandle(_file);
	}

	std::optional<std::size_t> IDDB::STREAM::read_some(void* buffer, std::size_t count)
	{
		DWORD got = 0;
		if (!::ReadFile(_file, buffer, static_cast<DWORD>(std::min<std::size_t>(count, 0x40000000)), &got, nullptr)) {
			return std::nullopt;
		}
		return got;
	}

	std::optional<std::uint64_t> IDDB::STREAM::size() const
	{
		LARGE_INTEGER size{};
		if (!::GetFileSizeEx(_file, &size)) {
			return std::nullopt;
		}
		return static_cast<std::uint64_t>(size.QuadPart);
	}

	bool IDDB::MemoryMap::open_shared(bool writable, const std::string& name, std::int64_t size)
	{
		return open_view(writable, name.c_str(), size);
	}

	bool IDDB::MemoryMap::open_view(bool writable, const char* name, std::int64_t size)
	{
		std::uint64_t bytes = static_cast<std::uint64_t>(size);
		if (size == whole_file) {
			LARGE_INTEGER file_size{};
			if (_file == INVALID_HANDLE_VALUE) {
				::SetLastError(ERROR_INVALID_HANDLE);
				return false;
			}
			if (!::GetFileSizeEx(_file, &file_size)) {
				return false;
			}
			bytes = static_cast<std::uint64_t>(file_size.QuadPart);
		}

		const DWORD access = writable ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
		_mapping = name != nullptr ? ::OpenFileMappingA(access, FALSE, name) : nullptr;
		if (_mapping == nullptr) {
			_mapping = ::CreateFileMappingA(_file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
				static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), name);
			if (_mapping == nullptr) {
				return false;
			}
			// Another module may have created it since it could not be opened: then
			// it is theirs to fill, and it is being filled.
			_created = ::GetLastError() != ERROR_ALREADY_EXISTS;
		}

		_view = ::MapViewOfFile(_mapping, access, 0, 0, static_cast<SIZE_T>(bytes));
		if (_view == nullptr) {
			return false;
		}
		_size = bytes;
		return true;
	}

	bool IDDB::MemoryMap::open_private(const std::wstring& path, std::int64_t size)
	{
		close();
		if (!path.empty()) {
			_file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
				FILE_ATTRIBUTE_READONLY, nullptr);
			if (_file == INVALID_HANDLE_VALUE) {
				return false;
			}
		}
		if (!open_view(path.empty(), nullptr, path.empty() ? size : whole_file)) {
			close();
			return false;
		}
		return true;
	}

	std::optional<std::uint64_t> IDDB::MemoryMap::mapping_size() const
	{
		if (_mapping == nullptr) {
			return std::nullopt;
		}
		// A view of the whole mapping spans all its pages.
		void* whole = ::MapViewOfFile(_mapping, FILE_MAP_READ, 0, 0, 0);
		if (whole == nullptr) {
			return std::nullopt;
		}
		MEMORY_BASIC_INFORMATION info{};
		const bool told = ::VirtualQuery(whole, &info, sizeof(info)) == sizeof(info);
		::UnmapViewOfFile(whole);
		return told ? std::optional<std::uint64_t>(info.RegionSize) : std::nullopt;
	}

	bool IDDB::MemoryMap::open_file(const std::wstring& path, const std::string& name)
	{
		close();
		_file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_READONLY,
			nullptr);
		if (_file == INVALID_HANDLE_VALUE || !open_shared(false, name, whole_file)) {
			close();
			return false;
		}
		return true;
	}

	void IDDB::MemoryMap::close()
	{
		const DWORD error = ::GetLastError();
		if (_view != nullptr) {
			::UnmapViewOfFile(_view);
			_view = nullptr;
		}
		if (_mapping != nullptr) {
			::CloseHandle(_mapping);
			_mapping = nullptr;
		}
		if (_file != INVALID_HANDLE_VALUE) {
			::CloseHandle(_file);
			_file = INVALID_HANDLE_VALUE;
		}
		_size = 0;
		_created = false;
		::SetLastError(error);
	}

	IDDB& IDDB::get()
	{
		static IDDB database;
		return database;
	}

	IDDB::IDDB()
	{
		const Version& version = Module::get().version();

		const std::filesystem::path plugin(Platform::module_file_name(Platform::plugin_module()));
		const std::filesystem::path folder = plugin.parent_path();
		const iddb::Loader* loader = iddb::loader_of_folder(std::wstring_view(folder.parent_path().filename().native()));
		if (loader == nullptr) {
			refuse(iddb::Error::no_loader);
		}
		_loader = loader->code;

		for (const auto& candidate : iddb::candidates(*loader, version)) {
			const std::wstring path = (folder / widen_ascii(candidate.name)).wstring();
			const Query found = query(path);
			if (found.presence == Presence::unknown) {
				// Neither there nor known to be missing: no file can be trusted to be the one.
				SFSE::log::fatal(iddb::report(iddb::Error::query_failed, { .path = path, .system_error = found.error }));
			}
			if (found.presence == Presence::present) {
				if (candidate.format0) {
					_format = 0;
				}
				_path = path;
				break;
			}
		}
		if (_path.empty()) {
			SFSE::log::fatal(iddb::report(iddb::Error::no_file, iddb::ReportFields<char>{ .loader = loader->name }));
		}

		STREAM stream(_path);
		const auto size = stream.size();
		if (!size) {
			refuse(iddb::Error::read_failed);
		}
		iddb::Reader reader(stream);
		const auto layout = iddb::read_layout(reader, *size, _format == 0, version);
		_format = layout.value.format;
		_file_version = layout.value.version;
		switch (_format) {
		case 0:
			load_v0(layout);
			break;
		case 1:
		case 2:
			load_v2(stream, reader, layout);
			break;
		case 5:
			load_v5(layout);
			break;
		default:
			// A format field that is not there or names no format this plugin reads.
			refuse(layout.error);
		}
	}

	void IDDB::refuse(iddb::Error error, std::source_location where) const
	{
		// Reports that name the file are wide, so that any path shows unchanged.
		if (error == iddb::Error::read_failed || error == iddb::Error::invalid_file) {
			SFSE::log::fatal(iddb::report(error, iddb::ReportFields<wchar_t>{ .path = _path }), where);
		}
		const Version& file = _format == 0 ? Version{} : _file_version;
		SFSE::log::fatal(iddb::report(error, iddb::ReportFields<char>{ .format = _format,
											   .expected = Module::get().version(),
											   .actual = file }),
			where);
	}

	void IDDB::warn_misfit(const std::string& name, const std::string& why) const
	{
		SFSE::log::warn("Address Library: the shared table {} does not fit {}: {}. Another game process, or a plugin with "
						"another Address Library file, made it; Varnhollow reads its own copy of the file instead",
			name, SFSE::log::to_utf8(std::filesystem::path(_path).filename().wstring()), why);
	}

	const std::uint8_t* IDDB::map_file(const iddb::Layout& layout, std::size_t element_size)
	{
		const std::string name = iddb::mapping_name(Module::get().version());
		// A mapping that another module made of this very file holds the same bytes; one
		// made of another file (another format, another process) is not this table.
		const bool taken = name_taken(name, ERROR_SUCCESS);
		std::string misfit;
		if (!_mmap.open_file(_path, name)) {
			const DWORD error = ::GetLastError();
			if (!taken) {
				SFSE::log::fatal(iddb::report(held_by_another(error) ? iddb::Error::held_open : iddb::Error::file_mapping_failed,
					{ .path = _path, .system_error = error }));
			}
			misfit = misfit_words(error);
		} else if (!_mmap.created()) {
			const auto head = head_of(_path, static_cast<std::size_t>(std::min<std::uint64_t>(_mmap.size(), 4096)));
			if (head.empty() && _mmap.size() != 0) {
				misfit = "this file's first bytes could not be read to compare";
			} else if (std::memcmp(head.data(), _mmap.data(), head.size()) != 0) {
				misfit = "it does not hold this file's bytes";
			}
		}
		if (!misfit.empty()) {
			warn_misfit(name, misfit);
			if (!_mmap.open_private(_path, MemoryMap::whole_file)) {
				const DWORD error = ::GetLastError();
				SFSE::log::fatal(iddb::report(held_by_another(error) ? iddb::Error::held_open : iddb::Error::file_mapping_failed,
					{ .path = _path, .system_error = error }));
			}
		}
		if (iddb::elements_within(_mmap.size(), layout.table_start, element_size, layout.count) < layout.count) {
			refuse(iddb::Error::read_failed);
		}
		return static_cast<const std::uint8_t*>(_mmap.data()) + layout.table_start;
	}

	void IDDB::check_entries(iddb::Reader& reader, const iddb::Layout& layout) const
	{
		const auto checked = iddb::check_entries(reader, layout);
		if (!checked) {
			refuse(checked.error);
		}
	}

	void IDDB::load_v0(const iddb::Result<iddb::Layout>& header)
	{
		if (!header) {
			refuse(header.error);
		}
		const iddb::Layout& layout = header.value;
		_sorted = reinterpret_cast<const iddb::Entry*>(map_file(layout, sizeof(iddb::Entry)));
		_sorted_count = layout.count;
		_sorted_available = layout.count;
	}

	void IDDB::load_v2(STREAM& stream, iddb::Reader& reader, const iddb::Result<iddb::Layout>& header)
	{
		if (!header) {
			refuse(header.error);
		}
		const iddb::Layout& layout = header.value;
		_sorted_count = layout.count;
		if (layout.count == 0) {
			// Nothing to share: every lookup reports the empty table.
			return;
		}
		// A count no Address Library comes near is checked against the file before memory
		// is set aside for it: a damaged header is then reported as a damaged file, not as
		// a shortage of memory. The entries are then read again from their start.
		std::optional<iddb::Reader> again;
		iddb::Reader* entries = &reader;
		if (layout.count > iddb::implausible_entries) {
			check_entries(reader, layout);
			if (!stream.seek(layout.table_start)) {
				refuse(iddb::Error::read_failed);
			}
			entries = &again.emplace(stream);
		}
		const auto no_table = [&](DWORD error) {
			_mmap.close();
			if (entries == &reader) {
				check_entries(reader, layout);
			}
			SFSE::log::fatal(iddb::report(iddb::Error::mapping_failed, iddb::ReportFields<char>{ .system_error = error }));
		};

		const std::string name = iddb::mapping_name(Module::get().version());
		const std::uint64_t bytes = layout.count * sizeof(iddb::Entry);
		_mmap.close();
		const FillLock lock(name);
		std::string misfit;
		if (!_mmap.open_shared(true, name, static_cast<std::int64_t>(bytes))) {
			const DWORD error = ::GetLastError();
			const bool made_here = _mmap.created();
			_mmap.close();
			if (made_here || !name_taken(name, error)) {
				no_table(error);
			}
			misfit = misfit_words(error);
		} else if (!_mmap.created()) {
			// Another module's table of this version: it is this file's only if it has
			// this file's size.
			if (const auto held = _mmap.mapping_size(); held && *held != whole_pages(bytes)) {
				misfit = fmt::format("it holds {} bytes, and this file's table {}", *held, bytes);
			}
		}
		if (!misfit.empty()) {
			warn_misfit(name, misfit);
			if (!_mmap.open_private({}, static_cast<std::int64_t>(bytes))) {
				no_table(::GetLastError());
			}
		}
		_sorted = static_cast<const iddb::Entry*>(_mmap.data());
		_sorted_available = iddb::elements_within(_mmap.size(), 0, sizeof(iddb::Entry), _sorted_count);

		// An existing table is used as it is: whoever created it filled it.
		if (_mmap.created()) {
			unpack_file(*entries, layout);
		}
	}

	void IDDB::unpack_file(iddb::Reader& reader, const iddb::Layout& layout)
	{
		const std::span table(static_cast<iddb::Entry*>(_mmap.data()), static_cast<std::size_t>(layout.count));
		const auto unpacked = iddb::unpack_into(reader, layout, table);
		if (!unpacked) {
			refuse(unpacked.error);
		}
	}

	void IDDB::load_v5(const iddb::Result<iddb::Layout>& header)
	{
		if (!header) {
			refuse(header.error);
		}
		const iddb::Layout& layout = header.value;
		_direct_count = layout.count;
		_direct_available = layout.count;
		const auto table = map_file(layout, sizeof(std::uint32_t));
		_direct = layout.count == 0 ? nullptr : reinterpret_cast<const std::uint32_t*>(table);
	}

	std::uint64_t IDDB::offset(std::uint64_t id) const
	{
		const auto found = _format >= 5 ? iddb::lookup_direct(direct_table(), _direct_count, id) :
		                                  iddb::lookup_sorted(sorted_table(), _sorted_count, id);
		if (found) {
			return found.value;
		}
		SFSE::log::fatal(iddb::report(found.error, iddb::ReportFields<char>{ .expected = Module::get().version(), .id = id }));
	}
}
