#pragma once
// The Address Library database: turns an Address Library ID into an offset from the
// game executable's base.
//
// The file lies beside the plugin's DLL, is named from the loader's prefix and the game
// version (versionlib-1-15-216-0.bin) and must be for the running game version. Its
// table is held in the named mapping "COMMONLIB_IDDB_OFFSETS_{version with _}", shared
// with every module in the process that follows the same naming: packed files (formats
// 1 and 2) are unpacked into it by the first module only, as 16-byte {id, offset}
// entries sorted by ID; format-0 and format-5 files are mapped as they lie.
//
// One per process, built on the first `get()` from whichever thread comes first (C++
// makes concurrent first callers wait). Afterwards `offset` only reads and takes no
// lock. Every failure while building, and every ID without an offset, ends the process
// with a fatal report.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "REL/IDDBFormat.h"

namespace REL
{
	class IDDB
	{
	public:
		using HEADER_V2 = iddb::HEADER_V2;
		using HEADER_V5 = iddb::HEADER_V5;

		// The script extender that loaded the plugin, from the folder two levels above
		// its DLL (Data\SFSE\Plugins\plugin.dll).
		static constexpr std::int32_t loader_none = iddb::loader_none;
		static constexpr std::int32_t loader_skse = iddb::loader_skse;
		static constexpr std::int32_t loader_f4se = iddb::loader_f4se;
		static constexpr std::int32_t loader_sfse = iddb::loader_sfse;

		// The Address Library file, opened for reading with sharing allowed, read from
		// front to back (through `iddb::Reader`). Opening fails with a fatal report.
		class STREAM final : public iddb::ChunkSource
		{
		public:
			explicit STREAM(const std::wstring& path);
			~STREAM() override;
			STREAM(const STREAM&) = delete;
			STREAM& operator=(const STREAM&) = delete;

			[[nodiscard]] std::optional<std::size_t> read_some(void* buffer, std::size_t count) override;
			// The file's size; no value when Windows cannot tell it.
			[[nodiscard]] std::optional<std::uint64_t> size() const;
			// Reads on from `offset`; false when Windows cannot move there.
			bool seek(std::uint64_t offset);

		private:
			void* _file;
		};

		// A view of a named mapping, backed by a file or by the paging file.
		class MemoryMap
		{
		public:
			static constexpr std::int64_t whole_file = -1;

			MemoryMap() = default;
			~MemoryMap() { close(); }
			MemoryMap(const MemoryMap&) = delete;
			MemoryMap& operator=(const MemoryMap&) = delete;

			// Opens the mapping `name`, or creates it over the file held (or the paging
			// file) when there is none, then maps `size` bytes from offset 0 (the file's
			// size for `whole_file`). False on the first step that fails, keeping what
			// was obtained for `close`; the thread's last error tells why.
			bool open_shared(bool writable, const std::string& name, std::int64_t size);
			// Opens the file at `path` read-only and maps it whole under `name`.
			// False (with everything closed) on failure.
			bool open_file(const std::wstring& path, const std::string& name);
			// The same without a name: a table of this module's own, which no other module
			// opens. `path` empty: `size` bytes backed by the paging file, writable.
			bool open_private(const std::wstring& path, std::int64_t size);
			// How many bytes the mapping held holds (whole pages), when Windows tells it.
			[[nodiscard]] std::optional<std::uint64_t> mapping_size() const;
			// Releases view, mapping and file, each if held. Keeps the thread's last
			// error, so a report after a failed open still names the cause.
			void close();

			[[nodiscard]] void* data() const noexcept { return _view; }
			[[nodiscard]] std::uint64_t size() const noexcept { return _size; }
			[[nodiscard]] bool created() const noexcept { return _created; }

		private:
			bool open_view(bool writable, const char* name, std::int64_t size);

			void* _file = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
			void* _mapping = nullptr;
			void* _view = nullptr;
			std::uint64_t _size = 0;
			bool _created = false;
		};

		[[nodiscard]] static IDDB& get();

		IDDB();
		IDDB(const IDDB&) = delete;
		IDDB& operator=(const IDDB&) = delete;

		// The offset of `id` from the game module's base. Never returns for an ID the
		// Address Library has no offset for.
		[[nodiscard]] std::uint64_t offset(std::uint64_t id) const;

		[[nodiscard]] const std::wstring& path() const noexcept { return _path; }
		[[nodiscard]] std::int32_t loader() const noexcept { return _loader; }
		[[nodiscard]] std::int32_t format() const noexcept { return _format; }
		[[nodiscard]] const MemoryMap& memory_map() const noexcept { return _mmap; }
		[[nodiscard]] std::span<const iddb::Entry> sorted_table() const noexcept { return { _sorted, _sorted_available }; }
		[[nodiscard]] std::span<const std::uint32_t> direct_table() const noexcept { return { _direct, _direct_available }; }

	private:
		// Each reads the table whose header the decoder read, and never returns when the
		// decoder refused the header or the table cannot be read.
		void load_v0(const iddb::Result<iddb::Layout>& header);
		void load_v2(STREAM& stream, iddb::Reader& reader, const iddb::Result<iddb::Layout>& header);
		void unpack_file(iddb::Reader& reader, const iddb::Layout& layout);
		// Never returns when the file does not hold the entries its header promises.
		void check_entries(iddb::Reader& reader, const iddb::Layout& layout) const;
		// Says, once, why the shared table is not used, and that a table of the plugin's
		// own stands in for it.
		void warn_misfit(const std::string& name, const std::string& why) const;
		void load_v5(const iddb::Result<iddb::Layout>& header);
		// Maps the file read-only, whole, and checks that it still holds the table its
		// header promised (it may have changed since).
		const std::uint8_t* map_file(const iddb::Layout& layout, std::size_t element_size);
		// The fatal report of a file the decoder refused.
		[[noreturn]] void refuse(iddb::Error error, std::source_location where = std::source_location::current()) const;

		std::wstring _path;
		std::int32_t _loader = loader_none;
		std::int32_t _format = iddb::unchosen_format;
		Version _file_version;
		MemoryMap _mmap;
		// Formats 0, 1, 2: the count is the header's claim, `available` what the view holds.
		const iddb::Entry* _sorted = nullptr;
		std::uint64_t _sorted_count = 0;
		std::uint64_t _sorted_available = 0;
		// Format 5, likewise.
		const std::uint32_t* _direct = nullptr;
		std::uint64_t _direct_count = 0;
		std::uint64_t _direct_available = 0;
	};
}
