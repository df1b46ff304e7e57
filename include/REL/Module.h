#pragma once
// The game executable the plugin lives in: its load address, file name, version and
// main sections. Every game address is this module's base plus an Address Library
// offset; the Address Library file and mapping are chosen by its version; the
// trampoline sits near the end of its .text.
//
// One per process, built on the first `get()` from whichever thread comes first (C++
// makes concurrent first callers wait), never changed afterwards, so reads take no
// lock. A module whose file name or version cannot be read ends the process with a
// fatal report; no half-built module is ever seen.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "REL/Version.h"

namespace REL
{
	class Segment
	{
	public:
		// In the order names are tried against a section header.
		enum Name : std::size_t
		{
			text,
			interpr,
			idata,
			rdata,
			data,
			pdata,
			tls,
			total
		};

		constexpr Segment() noexcept = default;
		constexpr Segment(std::uint64_t base, std::uint64_t address, std::uint64_t size) noexcept :
			_base(base), _address(address), _size(size)
		{}

		// The module's base; zero for a kind the executable lacks.
		[[nodiscard]] constexpr std::uint64_t base() const noexcept { return _base; }
		// Start in memory: base + the section's virtual address.
		[[nodiscard]] constexpr std::uint64_t address() const noexcept { return _address; }
		[[nodiscard]] constexpr std::uint64_t offset() const noexcept { return _address - _base; }
		// The section's virtual size: address() + size() is the first byte after it.
		[[nodiscard]] constexpr std::uint64_t size() const noexcept { return _size; }

		friend constexpr bool operator==(const Segment&, const Segment&) noexcept = default;

	private:
		std::uint64_t _base = 0;
		std::uint64_t _address = 0;
		std::uint64_t _size = 0;
	};

	// A section as its header in a PE image gives it.
	struct SectionRange
	{
		std::uint32_t virtual_address = 0;
		std::uint32_t virtual_size = 0;
		bool found = false;

		friend constexpr bool operator==(const SectionRange&, const SectionRange&) noexcept = default;
	};

	// Reads the section headers of a PE image whose first bytes are `headers` (the DOS
	// header with the NT headers' offset at 0x3C, the NT headers, the section table).
	// Only the first min(count, 7) headers are examined; each fills the first kind
	// whose name (compared over 5, 8, 6, 6, 5, 6, 4 bytes: ".textbss" counts as
	// ".text") it begins with, a later header replacing an earlier one. Headers lying
	// outside `headers` are not read. Platform-free.
	[[nodiscard]] std::array<SectionRange, Segment::total> read_sections(std::span<const std::uint8_t> headers);

	class Module
	{
	public:
		[[nodiscard]] static Module& get();

		Module();
		Module(const Module&) = delete;
		Module& operator=(const Module&) = delete;

		[[nodiscard]] std::uintptr_t base() const noexcept { return _base; }
		[[nodiscard]] const Version& version() const noexcept { return _version; }
		[[nodiscard]] const std::wstring& filename() const noexcept { return _filename; }
		[[nodiscard]] const Segment& segment(Segment::Name kind) const noexcept { return _segments[kind]; }

	private:
		std::wstring _filename;
		std::array<Segment, Segment::total> _segments{};
		Version _version;
		std::uintptr_t _base = 0;
	};
}
