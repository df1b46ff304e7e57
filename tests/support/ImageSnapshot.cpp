/*
 * Copies the code and read-only sections of the running program, then compares live memory with
 * that copy byte by byte. The constructor walks the PE section table once; changes() reads the
 * same addresses again, and changes_outside() filters its result against the permitted ranges.
 * slot_range() and rel32_range() build such ranges.
 */
#include "ImageSnapshot.h"

#include <cstring>

#include <fmt/format.h>
#include <windows.h>

namespace vh::test
{
	ImageSnapshot::ImageSnapshot()
	{
		const auto base = reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr));
		const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
		const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
		const auto* section = IMAGE_FIRST_SECTION(nt);
		for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
			const auto flags = section->Characteristics;
			const bool code = (flags & IMAGE_SCN_MEM_EXECUTE) != 0;
			// Writable data is left out because it changes in normal running; an executable
			// section is kept even when it is writable.
			const bool read_only = (flags & IMAGE_SCN_MEM_READ) != 0 && (flags & IMAGE_SCN_MEM_WRITE) == 0;
			if (!code && !read_only) {
				continue;
			}
			const auto* start = base + section->VirtualAddress;
			const std::size_t size = section->Misc.VirtualSize != 0 ? section->Misc.VirtualSize : section->SizeOfRawData;
			// An eight-character section name has no terminator, so the ninth byte stays zero to
			// end it.
			char name[9]{};
			std::memcpy(name, section->Name, 8);
			_sections.push_back({ name, reinterpret_cast<std::uintptr_t>(start), std::vector<std::uint8_t>(start, start + size) });
		}
	}

	std::vector<ByteRange> ImageSnapshot::changes() const
	{
		std::vector<ByteRange> ranges;
		for (const auto& section : _sections) {
			const auto* now = reinterpret_cast<const std::uint8_t*>(section.address);
			for (std::size_t i = 0; i < section.bytes.size(); ++i) {
				if (now[i] == section.bytes[i]) {
					continue;
				}
				const std::uintptr_t at = section.address + i;
				// A byte right after the last run extends it: differences at offsets 0x10, 0x11
				// and 0x13 give runs of 2 and 1 bytes.
				if (!ranges.empty() && ranges.back().address + ranges.back().size == at) {
					++ranges.back().size;
				} else {
					ranges.push_back({ at, 1 });
				}
			}
		}
		return ranges;
	}

	std::string ImageSnapshot::changes_outside(const std::vector<ByteRange>& allowed) const
	{
		const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
		std::string text;
		for (const auto& change : changes()) {
			bool held = false;
			for (const auto& range : allowed) {
				// One range has to hold the whole run.
				held = held || range.contains(change);
			}
			if (!held) {
				text += fmt::format("+0x{:X} ({} bytes)\n", change.address - base, change.size);
			}
		}
		return text;
	}

	ByteRange slot_range(const void* table, std::size_t index)
	{
		return { reinterpret_cast<std::uintptr_t>(table) + 8 * index, 8 };
	}

	ByteRange rel32_range(std::uintptr_t site)
	{
		// One opcode byte and its four-byte displacement.
		return { site, 5 };
	}
}
