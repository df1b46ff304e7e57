#include "REL/IDDB.h"

#include <array>
#include <filesystem>
#include <source_location>

#include <windows.h>

#include "REL/Module.h"
#include "SFSE/Impl/PluginModule.h"
#include "SFSE/Logger.h"

namespace REL
{
	namespace
	{
		struct Loader
		{
			std::int32_t code;
			std::wstring_view folder;
			std::array<std::wstring_view, 2> prefixes;   // in the order tried; empty ends the list
		};

		constexpr std::array<Loader, 3> loaders{ {
			{ IDDB::loader_skse, L"SKSE", { L"versionlib", L"version" } },
			{ IDDB::loader_f4se, L"F4SE", { L"version", L"" } },
			{ IDDB::loader_sfse, L"SFSE", { L"versionlib", L"" } },
		} };

		// A header that did not read ends the process; the report names the caller's line.
		template <class Header>
		void require_header(const iddb::Result<Header>& header, const std::wstring& path,
			std::source_location where = std::source_location::current())
		{
			if (header.error == iddb::Error::invalid_file) {
				SFSE::log::fatal(fmt::format(L"Invalid Address Library file!\nPath: {}", path), where);
			}
			if (!header) {
				SFSE::log::fatal(fmt::format(L"Failed to open Address Library file!\nPath: {}", path), where);
			}
		}

		// Only the low 16 bits of each part of the file's version count.
		void require_version(const Version& game, const Version& file, std::source_location where = std::source_location::current())
		{
			if (file != game) {
				SFSE::log::fatal(fmt::format("Address Library version mismatch!\nExpected Version: {}\nActual Version: {}",
									 game.string(), file.string()),
					where);
			}
		}

		std::string mapping_name(const Version& version)
		{
			return fmt::format("COMMONLIB_IDDB_OFFSETS_{}", version.string('_'));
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

		constexpr std::size_t read_chunk = 64 * 1024;
	}

	IDDB::STREAM::STREAM(const std::wstring& path)
	{
		_file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
			FILE_ATTRIBUTE_NORMAL, nullptr);
		if (_file == INVALID_HANDLE_VALUE) {
			SFSE::log::fatal(fmt::format(L"Failed to open Address Library file!\nPath: {}", path));
		}
	}

	IDDB::STREAM::~STREAM()
	{
		::CloseHandle(_file);
	}

	// Reads on until the buffer holds `wanted` bytes or the file ends.
	bool IDDB::STREAM::fill(std::size_t wanted)
	{
		while (_buffer.size() < wanted && !_at_end) {
			const std::size_t old_size = _buffer.size();
			const std::size_t chunk = std::min<std::size_t>(std::max(wanted - old_size, read_chunk), 0x40000000);
			_buffer.resize(old_size + chunk);
			DWORD got = 0;
			const BOOL ok = ::ReadFile(_file, _buffer.data() + old_size, static_cast<DWORD>(chunk), &got, nullptr);
			_buffer.resize(old_size + got);
			if (!ok) {
				return false;
			}
			_at_end = got == 0;
		}
		return _buffer.size() >= wanted;
	}

	bool IDDB::STREAM::read(void* buffer, std::size_t count)
	{
		if (count > _buffer.size() - _position && !fill(_position + count)) {
			return false;
		}
		std::memcpy(buffer, _buffer.data() + _position, count);
		_position += count;
		return true;
	}

	std::optional<std::span<const std::uint8_t>> IDDB::STREAM::read_rest()
	{
		LARGE_INTEGER size{};
		const std::size_t expected = ::GetFileSizeEx(_file, &size) ? static_cast<std::size_t>(size.QuadPart) : 0;
		while (!_at_end) {
			if (!fill(std::max(expected, _buffer.size() + read_chunk))) {
				if (!_at_end) {
					return std::nullopt;
				}
			}
		}
		const std::span<const std::uint8_t> rest(_buffer.data() + _position, _buffer.size() - _position);
		_position = _buffer.size();
		return rest;
	}

	bool IDDB::MemoryMap::open_shared(bool writable, const std::string& name, std::int64_t size)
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
		_mapping = ::OpenFileMappingA(access, FALSE, name.c_str());
		if (_mapping == nullptr) {
			_mapping = ::CreateFileMappingA(_file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY,
				static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), name.c_str());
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

		wchar_t buffer[MAX_PATH];
		const DWORD length = ::GetModuleFileNameW(static_cast<HMODULE>(SFSE::Impl::plugin_module()), buffer, MAX_PATH);
		const std::filesystem::path plugin(std::wstring(buffer, length));
		const std::filesystem::path folder = plugin.parent_path();
		const std::wstring loader_folder = folder.parent_path().filename().wstring();

		const Loader* loader = nullptr;
		for (const auto& candidate : loaders) {
			if (loader_folder == candidate.folder) {
				loader = &candidate;
				break;
			}
		}
		if (loader == nullptr) {
			SFSE::log::fatal("Failed to determine Address Library loader!");
		}
		_loader = loader->code;

		for (const auto prefix : loader->prefixes) {
			if (prefix.empty()) {
				break;
			}
			const std::wstring candidate = (folder / fmt::format(L"{}-{}.bin", prefix, version.wstring(L'-'))).wstring();
			const Query found = query(candidate);
			if (found.presence == Presence::unknown) {
				// Neither there nor known to be missing: no file can be trusted to be the one.
				SFSE::log::fatal(fmt::format(L"Failed to query Address Library path!\nError: {}\nPath: {}", found.error, candidate));
			}
			if (found.presence == Presence::present) {
				if (_loader == loader_f4se && prefix == L"version") {
					_format = 0;
				}
				_path = candidate;
				break;
			}
		}
		if (_path.empty()) {
			SFSE::log::fatal(fmt::format("Failed to determine Address Library path!\nLoader: {}",
				std::string(loader->folder.begin(), loader->folder.end())));
		}

		if (_format == 0) {
			load_v0();
			return;
		}

		STREAM stream(_path);
		const auto format = iddb::read_format(stream);
		if (!format) {
			// Shorter than its format field.
			SFSE::log::fatal(fmt::format(L"Failed to open Address Library file!\nPath: {}", _path));
		}
		if (!iddb::is_supported_format(format.value)) {
			SFSE::log::fatal(fmt::format("Unsupported Address Library format: {}", format.value));
		}
		_format = format.value;
		if (_format == 5) {
			load_v5(stream);
		} else {
			load_v2(stream);
		}
	}

	void IDDB::load_v0()
	{
		const std::string name = mapping_name(Module::get().version());
		if (!_mmap.open_file(_path, name)) {
			SFSE::log::fatal(fmt::format(L"Failed to create Address Library MemoryMap!\nError: {}\nPath: {}", ::GetLastError(),
				_path));
		}
		if (_mmap.size() < iddb::sorted_table_start) {
			SFSE::log::fatal(fmt::format(L"Invalid Address Library file!\nPath: {}", _path));
		}
		const auto view = static_cast<const std::uint8_t*>(_mmap.data());
		std::memcpy(&_sorted_count, view, sizeof(_sorted_count));
		_sorted = reinterpret_cast<const iddb::Entry*>(view + iddb::sorted_table_start);
		// A count beyond the file's end must not lead lookups past the view.
		_sorted_available = iddb::elements_within(_mmap.size(), iddb::sorted_table_start, sizeof(iddb::Entry), _sorted_count);
	}

	void IDDB::load_v2(STREAM& stream)
	{
		const auto header = iddb::read_header_v2(stream);
		require_header(header, _path);
		const Version& game = Module::get().version();
		require_version(game, iddb::file_version(header.value.version));

		const std::string name = mapping_name(game);
		const auto count = static_cast<std::int64_t>(header.value.address_count);
		_mmap.close();
		const FillLock lock(name);
		if (!_mmap.open_shared(true, name, count * static_cast<std::int64_t>(sizeof(iddb::Entry)))) {
			const DWORD error = ::GetLastError();
			_mmap.close();
			SFSE::log::fatal(fmt::format("Failed to create Address Library MemoryMap!\nError: {}", error));
		}
		_sorted = static_cast<const iddb::Entry*>(_mmap.data());
		_sorted_count = static_cast<std::uint64_t>(count);
		_sorted_available = iddb::elements_within(_mmap.size(), 0, sizeof(iddb::Entry), _sorted_count);

		// An existing table is used as it is: whoever created it filled it.
		if (_mmap.created() && !unpack_file(stream, header.value)) {
			SFSE::log::fatal(fmt::format(L"Failed to open Address Library file!\nPath: {}", _path));
		}
	}

	bool IDDB::unpack_file(STREAM& stream, const HEADER_V2& header)
	{
		const auto rest = stream.read_rest();
		if (!rest) {
			return false;
		}
		const std::span entries(static_cast<iddb::Entry*>(_mmap.data()), static_cast<std::size_t>(header.address_count));
		switch (iddb::unpack(*rest, header.pointer_size, entries)) {
		case iddb::Error::none:
			break;
		case iddb::Error::unhandled_type:
			SFSE::log::fatal("Unhandled type while loading Address Library!");
		case iddb::Error::invalid_file:
			SFSE::log::fatal(fmt::format(L"Invalid Address Library file!\nPath: {}", _path));
		default:
			return false;
		}
		iddb::sort_entries(entries);
		return true;
	}

	void IDDB::load_v5(STREAM& stream)
	{
		const auto header = iddb::read_header_v5(stream);
		require_header(header, _path);
		const Version& game = Module::get().version();
		require_version(game, iddb::file_version(header.value.version));

		if (!_mmap.open_file(_path, mapping_name(game))) {
			SFSE::log::fatal(fmt::format(L"Failed to create Address Library MemoryMap!\nError: {}\nPath: {}", ::GetLastError(),
				_path));
		}
		const auto view = static_cast<const std::uint8_t*>(_mmap.data());
		_direct_count = static_cast<std::uint64_t>(header.value.element_count);
		_direct_available = iddb::elements_within(_mmap.size(), iddb::header_v5_size, sizeof(std::uint32_t), _direct_count);
		_direct = _direct_available == 0 ? nullptr : reinterpret_cast<const std::uint32_t*>(view + iddb::header_v5_size);
	}

	std::uint64_t IDDB::offset(std::uint64_t id) const
	{
		const auto found = _format >= 5 ? iddb::lookup_direct(direct_table(), _direct_count, id) :
		                                  iddb::lookup_sorted(sorted_table(), _sorted_count, id);
		if (found) {
			return found.value;
		}
		if (found.error == iddb::Error::not_loaded) {
			SFSE::log::fatal("No Address Library has been loaded!");
		}
		SFSE::log::fatal(fmt::format("Failed to find offset for Address Library ID!\nInvalid ID: {}\nGame Version: {}", id,
			Module::get().version().string()));
	}
}
